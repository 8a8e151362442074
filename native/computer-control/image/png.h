// PNG files and data URLs of captured pixels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace computer_control::image {

// Each pixel becomes a square of factor × factor pixels (8-bit RGB rows).
std::vector<uint8_t> scaleUp(const std::vector<uint8_t> &rgb, int width, int height, int factor);

// A whole PNG file of 8-bit RGB rows; empty when it cannot be made.
std::string encodePng(const std::vector<uint8_t> &rgb, int width, int height);

// Standard Base64 with padding and no line breaks.
std::string base64(std::string_view bytes);

}  // namespace computer_control::image
