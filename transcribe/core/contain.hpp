// Keeps exceptions from crossing the C interface: every exported function
// whose work can throw runs its body through one of these.
#pragma once

#include <exception>
#include <new>

#include "core/log.hpp"
#include "transcribe.h"

namespace transcribe {

// Runs body() and turns what it throws into 7 (out of memory) or 8, logged
// under the exported function's name.
template <class Body>
transcribe_status contain(const char* name, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: out of memory", name);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: caught backend exception: %s", name, e.what());
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  } catch (...) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: caught unknown backend exception", name);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
}

// The same for functions that answer a value: the neutral value after the log line.
template <class T, class Body>
T contain_value(const char* name, T neutral, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: out of memory", name);
  } catch (const std::exception& e) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: caught backend exception: %s", name, e.what());
  } catch (...) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: caught unknown backend exception", name);
  }
  return neutral;
}

// Teardown variant: level 2 and the "during teardown" wording; false when body() threw.
template <class Body>
bool contain_teardown(const char* name, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN, "%s: caught backend exception during teardown: %s", name, e.what());
  } catch (...) {
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN, "%s: caught unknown backend exception during teardown", name);
  }
  return false;
}

}  // namespace transcribe
