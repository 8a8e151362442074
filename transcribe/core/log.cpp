/*
 * Routes the engine's messages, and ggml's once a callback has been set, to one process-wide sink.
 * The formatting functions and the ggml router all end in `log_deliver`, which loads the current
 * sink without a lock, while `install` swaps it under a mutex.
 */
#include "core/log.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "ggml.h"
#include "transcribe.h"

namespace transcribe {
namespace {

// Its address marks logging switched off, which differs from a null `g_sink`, where text still
// goes to stderr.
void silent_sink(int32_t, const char*, void*) {}

// The callback and its user data change together: readers on worker threads
// load one pointer to an immutable pair, so they never see a new callback
// with old user data. Replaced pairs are kept, as a reader may still hold one.
struct Sink {
  transcribe_log_callback callback;
  void* user_data;
};
std::atomic<const Sink*> g_sink{nullptr};

void install(transcribe_log_callback callback, void* user_data) {
  static std::mutex mu;
  static std::vector<std::unique_ptr<Sink>> kept;
  std::lock_guard<std::mutex> lock(mu);
  kept.push_back(std::make_unique<Sink>(Sink{callback, user_data}));
  // Release pairs with the acquire in `log_deliver`, so a reader that sees the pointer also sees
  // both fields filled in.
  g_sink.store(kept.back().get(), std::memory_order_release);
}

void ggml_router(enum ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s", text);
  size_t n = std::strlen(buf);
  // One trailing newline is dropped, as the stderr path adds its own: "done\n" becomes "done".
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
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  if (sink->callback == &silent_sink) return;
  try {
    sink->callback(level, text, sink->user_data);
  } catch (...) {
    // Written straight to stderr, since delivering it again would call the same throwing callback.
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

transcribe_status log_error(transcribe_status st, const char* format, ...) {
  if (format == nullptr) return st;
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  log_deliver(TRANSCRIBE_LOG_LEVEL_ERROR, buf);
  return st;
}

}  // namespace transcribe

// A null callback silences logging and does not bring stderr back. The sink is in place before
// ggml is pointed at the router.
extern "C" TRANSCRIBE_API void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  transcribe::install(callback != nullptr ? callback : &transcribe::silent_sink, user_data);
  ggml_log_set(&transcribe::ggml_router, nullptr);
}
