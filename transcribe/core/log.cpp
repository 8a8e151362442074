#include "core/log.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "ggml.h"
#include "transcribe.h"

namespace transcribe {
namespace {

void silent_sink(int32_t, const char*, void*) {}

// Set before other threads log, but read from worker threads: atomics keep
// a late transcribe_log_set from tearing either word.
std::atomic<transcribe_log_callback> g_callback{nullptr};
std::atomic<void*> g_user_data{nullptr};

void ggml_router(enum ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s", text);
  size_t n = std::strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
  log_deliver(map_ggml_level(static_cast<int>(level)), buf);
}

}  // namespace

int32_t map_ggml_level(int ggml_level) {
  switch (ggml_level) {
    case 0: return TRANSCRIBE_LOG_LEVEL_NONE;
    case 1: return TRANSCRIBE_LOG_LEVEL_DEBUG;
    case 2: return TRANSCRIBE_LOG_LEVEL_INFO;
    case 3: return TRANSCRIBE_LOG_LEVEL_WARN;
    case 4: return TRANSCRIBE_LOG_LEVEL_ERROR;
    case 5: return TRANSCRIBE_LOG_LEVEL_CONT;
    default: return TRANSCRIBE_LOG_LEVEL_INFO;
  }
}

void log_deliver(int32_t level, const char* text) {
  if (text == nullptr) text = "";
  transcribe_log_callback cb = g_callback.load(std::memory_order_acquire);
  if (cb == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  if (cb == &silent_sink) return;
  try {
    cb(level, text, g_user_data.load(std::memory_order_acquire));
  } catch (...) {
    std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
  }
}

void log_printf(int32_t level, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  log_deliver(level, buf);
}

}  // namespace transcribe

extern "C" TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  transcribe::g_user_data.store(user_data, std::memory_order_release);
  transcribe::g_callback.store(callback != nullptr ? callback : &transcribe::silent_sink, std::memory_order_release);
  ggml_log_set(&transcribe::ggml_router, nullptr);
}
