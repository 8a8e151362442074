// Text helpers of the MOSS family that Granite Speech shares.
#pragma once

#include <string>

namespace transcribe::moss {

// The text without spaces, tabs, carriage returns and line feeds at both ends.
std::string trim_whitespace(const std::string& text);

}  // namespace transcribe::moss
