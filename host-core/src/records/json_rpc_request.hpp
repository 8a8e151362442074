#pragma once
// One request line of the shell, read straight from its JSON text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace host::records {

struct JsonRpcRequest {
  std::optional<nlohmann::json> id;  // null counts as no id
  std::string method;
  std::optional<nlohmann::json> params;  // null counts as no params
};

// One request line -> the request, or the error text with " at line L column C".
std::expected<JsonRpcRequest, std::string> parse_json_rpc_request(std::string_view line);

}  // namespace host::records
