// What a model file says of itself, read from its GGUF header alone: cheap
// enough to check the arguments against before the weights load.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace transcribe::cli {

// The language codes the file lists, or nothing when it is no GGUF file or
// lists none (the loaded model's capabilities then tell).
std::optional<std::vector<std::string>> listed_languages(const std::string& model_path);

}  // namespace transcribe::cli
