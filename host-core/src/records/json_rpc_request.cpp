#include "records/json_rpc_request.hpp"

#include "records/codec.hpp"

namespace host::records {

template <>
struct RecordTraits<JsonRpcRequest> {
  static constexpr std::string_view name = "JsonRpcRequest";
  static inline const auto fields = std::tuple{
      optional("id", &JsonRpcRequest::id),
      required("method", &JsonRpcRequest::method),
      optional("params", &JsonRpcRequest::params),
  };
};

std::expected<JsonRpcRequest, std::string> parse_json_rpc_request(std::string_view line) {
  return decode_text<JsonRpcRequest>(line);
}

}  // namespace host::records
