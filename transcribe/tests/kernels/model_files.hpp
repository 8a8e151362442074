// Where the kernel benches find the published checkpoints: the folders of
// YORL_KERNELS_MODELS (separated by ':'), else the real-speech test's model cache.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/real_speech_cache.hpp"

namespace transcribe::bench {

inline std::vector<std::filesystem::path> kernels_model_folders() {
  std::vector<std::filesystem::path> out;
  if (const char* v = std::getenv("YORL_KERNELS_MODELS"); v != nullptr && *v != '\0') {
    std::string_view rest(v);
    while (!rest.empty()) {
      const size_t at = rest.find(':');
      if (at != 0) out.emplace_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
    return out;
  }
  return real_speech_folders("models");
}

// `file` in the first of `folders` that holds it.
inline std::optional<std::filesystem::path> find_model(const std::vector<std::filesystem::path>& folders,
                                                       const std::string& file) {
  for (const auto& f : folders)
    if (std::error_code ec; std::filesystem::is_regular_file(f / file, ec)) return f / file;
  return std::nullopt;
}

}  // namespace transcribe::bench
