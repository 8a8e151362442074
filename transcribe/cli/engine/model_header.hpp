// What a model file says of itself, read from its GGUF header alone: cheap
// enough to check the arguments against before the weights load.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace transcribe::cli {

// The architecture a speaker diariser's file names.
inline constexpr char kDiariserArch[] = "sortformer";

struct ModelHeader {
    // The language codes the file lists; nothing when it lists none (the
    // loaded model's capabilities then tell).
    std::optional<std::vector<std::string>> languages;
    // Whether the model translates into English; nothing when the header
    // cannot tell.
    std::optional<bool> translates;
    // The languages it translates into, and the "from>into" pairs it
    // translates; nothing when it lists none.
    std::optional<std::vector<std::string>> targets;
    std::optional<std::vector<std::string>> pairs;
    // Whether it tells the language spoken; nothing when the header does not say.
    std::optional<bool> detects_language;
    // general.architecture: "whisper", "sortformer" (a speaker diariser), ...;
    // empty when the file names none.
    std::string architecture;
    bool diarises() const { return architecture == kDiariserArch; }
};

// The header's answers, or nothing when the file is no GGUF file (the
// loader then says what is wrong with it).
std::optional<ModelHeader> read_model_header(const std::string& model_path);

}  // namespace transcribe::cli
