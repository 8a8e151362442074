// Standard input as the serve loop takes it: cut into lines from reads of varying sizes,
// each line trimmed and read as a request whose id is written back in an answer; the head
// of an over-long line searched for its id.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/utf8.hpp"
#include "core/records/json_rpc_request.hpp"
#include "rpc/transport/line_io.hpp"
#include "rpc/transport/lines.hpp"

namespace {

// Hands the bytes out in reads of 1 to 16 bytes, the sizes cycling through a seed, so line
// cuts fall at every place of a read.
class ChunkedSource final : public host::rpc::ByteSource {
 public:
  ChunkedSource(std::string_view bytes, std::uint8_t seed) : bytes_(bytes), seed_(seed) {}

  std::expected<std::size_t, std::error_code> read(char* buf, std::size_t len) override {
    seed_ = static_cast<std::uint8_t>(seed_ * 37 + 11);
    std::size_t n = std::min({len, bytes_.size(), static_cast<std::size_t>(1 + seed_ % 16)});
    std::copy_n(bytes_.data(), n, buf);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  std::uint8_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  ChunkedSource source(bytes, data[0]);
  host::rpc::read_lines(source, [](host::rpc::StdinLine line) {
    if (line.kind != host::rpc::StdinLine::Kind::Line) return true;
    const std::string_view text = host::base::trim(line.bytes);
    if (text.empty()) return true;
    auto request = host::records::parse_json_rpc_request(text);
    if (request && request->id) (void)host::rpc::response_line(*request->id, nlohmann::json::object());
    return true;
  });
  (void)host::rpc::recover_request_id(bytes);
  return 0;
}
