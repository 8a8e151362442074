/*
 * Reads a request line in two steps: the id's codec notes where a number stood in the text, then
 * parse_json_rpc_request cuts those bytes out of the same line.
 */
#include "core/records/json_rpc_request.hpp"

#include "core/records/codec.hpp"

namespace host::records {

template <>
struct Codec<RequestId> {
  static std::string expecting() { return "any valid JSON value"; }
  static FromValue<RequestId> from_value(const Json& v) { return RequestId{v, {}, 0, 0}; }
  static Decoded<RequestId> from_text(TextReader& r) {
    (void)r.peek();  // to the value's first byte
    // Taken after peek() has passed the white space, so that blanks before a number stay out of
    // its text; for 1e3 the size comes to 3.
    const std::size_t at = r.offset();
    auto v = r.value();
    if (!v) return std::unexpected(v.error());
    const bool number = v->is_number();
    return RequestId{std::move(*v), {}, at, number ? r.offset() - at : 0};
  }
  static Json to_value(const RequestId& id) { return id.value; }
};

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
  auto request = decode_text<JsonRpcRequest>(line);
  // A number takes at least one byte, so size 0 marks an id of another kind, whose number_text
  // stays empty.
  if (request && request->id && request->id->number_size > 0) {
    request->id->number_text = std::string(line.substr(request->id->number_at, request->id->number_size));
  }
  return request;
}

}  // namespace host::records
