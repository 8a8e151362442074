#pragma once
// Lower-case hexadecimal text of bytes and of their SHA-256, the one form every stored digest takes.
#include <cstddef>
#include <string>
#include <string_view>

namespace host::base {

std::string to_hex(const unsigned char* data, std::size_t size);
std::string sha256_hex(std::string_view bytes);

}  // namespace host::base
