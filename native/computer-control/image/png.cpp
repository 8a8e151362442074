#include "image/png.h"

#include <zlib.h>

namespace computer_control::image {

std::vector<uint8_t> scaleUp(const std::vector<uint8_t> &rgb, int width, int height, int factor) {
  size_t outWidth = static_cast<size_t>(width) * factor;
  std::vector<uint8_t> out(outWidth * height * factor * 3);
  for (int y = 0; y < height; y++) {
    uint8_t *row = &out[static_cast<size_t>(y) * factor * outWidth * 3];
    for (int x = 0; x < width; x++)
      for (int k = 0; k < factor; k++)
        for (int c = 0; c < 3; c++) row[(static_cast<size_t>(x) * factor + k) * 3 + c] = rgb[(static_cast<size_t>(y) * width + x) * 3 + c];
    for (int k = 1; k < factor; k++) std::copy(row, row + outWidth * 3, row + k * outWidth * 3);
  }
  return out;
}

namespace {

void put32(std::string &s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string &png, const char *type, const std::string &data) {
  put32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size())));
}

}  // namespace

std::string encodePng(const std::vector<uint8_t> &rgb, int width, int height) {
  if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3) return {};
  // Filter type 0 before every row.
  std::string raw;
  raw.reserve(static_cast<size_t>(width * 3 + 1) * height);
  for (int y = 0; y < height; y++) {
    raw += '\0';
    raw.append(reinterpret_cast<const char *>(&rgb[static_cast<size_t>(y) * width * 3]), static_cast<size_t>(width) * 3);
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(raw.data()),
                raw.size(), 6) != Z_OK)
    return {};
  packed.resize(size);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, static_cast<uint32_t>(width));
  put32(header, static_cast<uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

std::string base64(std::string_view in) {
  static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += abc[v >> 18], out += abc[(v >> 12) & 63], out += abc[(v >> 6) & 63], out += abc[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += abc[v >> 18], out += abc[(v >> 12) & 63], out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += abc[v >> 18], out += abc[(v >> 12) & 63], out += abc[(v >> 6) & 63], out += '=';
  }
  return out;
}

}  // namespace computer_control::image
