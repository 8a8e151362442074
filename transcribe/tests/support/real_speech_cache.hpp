// What the real-speech test made and keeps for the benches to find: folders named
// "<kind>-<key>" ("speech-…", "models-…") under .cache/real-speech of the source tree
// (YORL_SOURCE_DIR, which each bench's target defines).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace transcribe::bench {

inline std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The cache's folders of `kind` ("speech" or "models"), in name order; none when it has none.
inline std::vector<std::filesystem::path> real_speech_folders(const std::string& kind) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(YORL_SOURCE_DIR) / ".cache" / "real-speech", ec))
    if (e.is_directory(ec) && e.path().filename().string().starts_with(kind + "-")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// `file` in the first folder of `kind` that holds it; empty when none does.
inline std::string real_speech_file(const std::string& kind, const std::string& file) {
  for (const auto& folder : real_speech_folders(kind))
    if (std::error_code ec; std::filesystem::exists(folder / file, ec)) return (folder / file).string();
  return {};
}

// The speech folder: YORL_BENCH_SPEECH, else the cache's (piper/*.wav and long.wav); empty when neither.
inline std::string real_speech_folder() {
  const std::string cached = real_speech_file("speech", "long.wav");
  return env_or("YORL_BENCH_SPEECH", cached.empty() ? std::string() : std::filesystem::path(cached).parent_path().string());
}

}  // namespace transcribe::bench
