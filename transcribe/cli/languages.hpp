// -l as the user wrote it, matched to the model's own language codes.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace transcribe::cli {

// The model's code for `asked`: a code in any case ("EN"), or a language's
// English name ("English", "german"). The error names the accepted codes.
std::expected<std::string, std::string> pick_language(const std::string& asked, const std::vector<std::string>& codes);

}  // namespace transcribe::cli
