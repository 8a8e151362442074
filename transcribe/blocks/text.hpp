// Small text helpers for the families that read a language model's answer.
#pragma once

#include <string>

namespace transcribe::blocks {

// The text without spaces, tabs, carriage returns and line feeds at both ends.
std::string trim_whitespace(const std::string& text);

}  // namespace transcribe::blocks
