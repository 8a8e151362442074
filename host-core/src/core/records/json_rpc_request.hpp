#pragma once
// One request line of the shell, read straight from its JSON text.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace host::records {

// A request id as the shell sent it. A number keeps its text, so that an id such as
// 18446744073709551616 or 1e3 is answered exactly as written, not as a re-printed double.
struct RequestId {
  nlohmann::json value;
  std::string number_text;  // empty unless the id is a number read from a line
  // Where the number stood in the line, until the line's reader copies its text.
  std::size_t number_at = 0;
  std::size_t number_size = 0;
};

struct JsonRpcRequest {
  std::optional<RequestId> id;  // null counts as no id
  std::string method;
  std::optional<nlohmann::json> params;  // null counts as no params
};

// One request line -> the request, or the error text with " at line L column C".
std::expected<JsonRpcRequest, std::string> parse_json_rpc_request(std::string_view line);

}  // namespace host::records
