// The host's JSON reader on any text; what it accepts must come back through the writer
// as text it reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records/json_reader.hpp"
#include "core/records/json_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = host::records::parse_json(text);
  if (!value) return 0;
  const std::string written = host::records::to_json_text(*value);
  auto again = host::records::parse_json(written);
  if (!again) std::abort();
  if (host::records::to_json_text(*again) != written) std::abort();
  return 0;
}
