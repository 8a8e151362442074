// A model's load against one read of its file: the engine's own load time
// (load_ms, as transcribe-cli reports it) and the whole
// transcribe_model_load_file call, each over the time to read the same file
// once into a small buffer, as cat reads it, in alternating rounds with the page
// cache warm. Loading should cost about what reading the file costs.
//
// The files are YORL_LOAD_BENCH_MODELS (paths separated by ':'), real model
// files as scripts/get-model makes them; without it, a Whisper base of
// random weights at its real size is written and timed.
//
// Prints, per file:
//   load.<file>.load_ms  the engine's load_ms / one read of the file
//   load.<file>.call     the whole load call / one read of the file
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "paired.hpp"
#include "support/bench_models.hpp"
#include "transcribe.h"

namespace {

namespace yb = yorl::bench;

// One pass over the file through a 128 KiB buffer, page-aligned as cat's is: the kernel copies
// into a misaligned one at a fraction of the speed.
bool read_once(const std::string& path) {
  constexpr size_t kBuffer = size_t{128} << 10;
  static char* buffer = static_cast<char*>(std::aligned_alloc(4096, kBuffer));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || buffer == nullptr) return false;
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, kBuffer)) > 0) {
  }
  ::close(fd);
  return got == 0;
}

struct Load {
  double call = -1;  // the whole transcribe_model_load_file, seconds; negative when it failed
  double own = 0;    // the engine's own load_ms, in seconds
};

Load load_once(const std::string& path) {
  Load out;
  transcribe_model* model = nullptr;
  const double call = yb::seconds_of([&] { transcribe_model_load_file(path.c_str(), nullptr, &model); });
  if (model == nullptr) return out;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &sp, &session) == TRANSCRIBE_STATUS_OK) {
    transcribe_timings t;
    transcribe_timings_init(&t);
    if (transcribe_get_timings(session, &t) == TRANSCRIBE_STATUS_OK) out = {call, t.load_ms / 1000.0};
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return out;
}

struct Named {
  std::string path, name;
};

std::vector<Named> files() {
  std::vector<Named> out;
  if (const char* v = std::getenv("YORL_LOAD_BENCH_MODELS"); v != nullptr && *v != '\0') {
    std::string list = v;
    for (size_t at = 0; at <= list.size();) {
      const size_t end = std::min(list.find(':', at), list.size());
      if (end > at) out.push_back({list.substr(at, end - at), {}});
      at = end + 1;
    }
    return out;
  }
  if (std::string p = transcribe::bench::write_whisper_base(); !p.empty()) out.push_back({p, "whisper-base-random"});
  return out;
}

}  // namespace

int main() {
  transcribe_log_set([](int, const char*, void*) {}, nullptr);
  if (transcribe_init_backends(YORL_BIN_DIR) != TRANSCRIBE_STATUS_OK) return 1;
  int status = 0;
  for (const auto& [path, own_name] : files()) {
    const std::string name = own_name.empty() ? std::filesystem::path(path).stem().string() : own_name;
    // Into the page cache, and the engine's first-time costs paid.
    if (!read_once(path) || load_once(path).call < 0) {
      if (!own_name.empty()) std::filesystem::remove(path);
      std::fprintf(stderr, "load_bench: %s does not load\n", path.c_str());
      status = 1;
      continue;
    }
    std::vector<double> engine, call;
    bool ok = true;
    for (int r = 0, n = yb::rounds(); r < n && ok; ++r) {
      double read_s = 0;
      Load load;
      auto read = [&] { read_s = yb::seconds_of([&] { ok = read_once(path); }); };
      // Which goes first turns every round.
      if (r % 2 == 0) read();
      load = load_once(path);
      if (r % 2 != 0) read();
      if (!ok || load.call < 0 || read_s <= 0) {
        ok = false;
        break;
      }
      engine.push_back(load.own / read_s);
      call.push_back(load.call / read_s);
    }
    if (!own_name.empty()) std::filesystem::remove(path);
    if (!ok) {
      std::fprintf(stderr, "load_bench: %s failed part-way\n", path.c_str());
      status = 1;
      continue;
    }
    yb::print_ratio("load." + name + ".load_ms", engine, 1.5);
    yb::print_ratio("load." + name + ".call", call, 0);
  }
  return status;
}
