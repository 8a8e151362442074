// The tiny models the run target starts from: every family's file as its end-to-end test
// writes it (weights programmed to give a known text, so a run ends and its results are
// filled), and every family's plain test file (seeded weights, which run to their caps).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace transcribe::fuzz {

struct TinyModel {
  std::string name;
  std::function<bool(const std::string& path)> write;
  int audio_samples;  // the length its test runs
};

const std::vector<TinyModel>& tiny_models();

}  // namespace transcribe::fuzz
