// Small helpers for tests that drive the engine through its C interface.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gguf.h"
#include "transcribe.h"

namespace txtest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/txframe-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Writes a GGUF file whose keys (and tensors) `fill` sets.
inline void write_gguf(const std::string& path, const std::function<void(gguf_context*)>& fill) {
  gguf_context* g = gguf_init_empty();
  fill(g);
  gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
}

// Collects what the engine logs while installed.
struct LogCapture {
  std::vector<std::pair<int, std::string>> lines;

  LogCapture() { transcribe_log_set(&LogCapture::sink, this); }
  ~LogCapture() { transcribe_log_set(&LogCapture::sink, nullptr); }

  static void sink(int32_t level, const char* msg, void* self) {
    if (self != nullptr) static_cast<LogCapture*>(self)->lines.emplace_back(level, msg);
  }
  bool contains(const std::string& part) const {
    for (const auto& l : lines)
      if (l.second.find(part) != std::string::npos) return true;
    return false;
  }
};

}  // namespace txtest
