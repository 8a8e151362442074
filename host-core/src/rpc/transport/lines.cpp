/*
 * Writes response and notification lines by appending to a string. Both response forms, one string
 * or pieces, go through envelope, which leaves the writing of the result value to its caller.
 * Whether the result is const decides if the value is kept or released while it is written. An
 * exception during writing becomes an empty optional, so no half-written line gets out, and
 * send_notification then sends nothing.
 */
#include "rpc/transport/lines.hpp"

#include <algorithm>
#include <exception>
#include <type_traits>

#include "core/records/json_writer.hpp"

namespace host::rpc {

// Members are appended by hand because a default nlohmann object would sort its keys and put
// "data" before "message". Without data the member is left out, not written as null.
void serialize_error_object(std::string& out, const RpcError& error) {
  out += "{\"code\":";
  out += std::to_string(error.code);
  out += ",\"message\":";
  records::append_json_string(out, error.message);
  if (error.data) {
    out += ",\"data\":";
    records::append_json_text(out, *error.data);
  }
  out += '}';
}

namespace {

void append_id(std::string& out, const nlohmann::json& id) { records::append_json_text(out, id); }

// A number goes back with the digits kept in number_text, not reformatted from the parsed value.
// That text is not escaped or checked, so it must already be a JSON number.
void append_id(std::string& out, const records::RequestId& id) {
  if (id.number_text.empty()) {
    records::append_json_text(out, id.value);
  } else {
    out += id.number_text;
  }
}

// {"jsonrpc":"2.0","id":…, then the result as `write_result` writes it, or the error, and "}".
template <typename Id, typename R, typename WriteResult>
void envelope(std::string& out, const Id& id, R& result, WriteResult&& write_result) {
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  append_id(out, id);
  if (result) {
    out += ",\"result\":";
    write_result(*result);
  } else {
    out += ",\"error\":";
    serialize_error_object(out, result.error());
  }
  out += '}';
}

// R is a const result, or one that is let go of as it is written.
template <typename Id, typename R>
void serialize_response_with(std::string& out, const Id& id, R& result) {
  envelope(out, id, result, [&](auto& value) {
    if constexpr (std::is_const_v<R>) {
      records::append_json_text(out, value);
    } else {
      records::append_json_text_releasing(out, std::move(value));
    }
  });
}

// On failure the partial text is dropped, but a non-const result may already have lost parts of
// its value.
template <typename Id, typename R>
std::optional<std::string> response_line_with(const Id& id, R& result) {
  std::string out;
  try {
    // Sized once: a whole transcript answered by doubling would peak at twice its size.
    out.reserve(128 + (result ? records::json_text_size(*result) : 0));
    serialize_response_with(out, id, result);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  out += '\n';
  return out;
}

}  // namespace

std::optional<std::string> response_line(const nlohmann::json& id, const RpcResult& result) {
  return response_line_with(id, result);
}

std::optional<std::string> response_line(const records::RequestId& id, const RpcResult& result) {
  return response_line_with(id, result);
}

// `result` has a name and so is a non-const lvalue here; R is deduced without const, which selects
// the releasing writer.
std::optional<std::string> response_line(const records::RequestId& id, RpcResult&& result) {
  return response_line_with(id, result);
}

std::optional<LinePieces> response_line_pieces(const records::RequestId& id, RpcResult&& result) {
  LinePieces pieces;
  std::string out;
  try {
    // Each piece sized once: one grown by doubling would touch twice its bytes.
    const std::size_t whole = 128 + (result ? records::json_text_size(*result) : 0);
    // A small answer reserves just its own size; a 10 MiB one reserves 1310720 bytes per piece,
    // the quarter above 1 MiB being slack for a piece that overshoots.
    const std::size_t room = std::min(whole, kLinePieceBytes + kLinePieceBytes / 4);
    out.reserve(room);
    const auto cut = [&](std::string& text) {
      pieces.push_back(std::move(text));
      text = std::string();
      text.reserve(room);
    };
    envelope(out, id, result, [&](nlohmann::json& value) {
      records::append_json_text_in_pieces(out, std::move(value), kLinePieceBytes, cut);
    });
    // Goes into `out` after the closing brace, so it ends the last piece. An error result is never
    // cut and makes a single piece.
    out += '\n';
  } catch (const std::exception&) {
    return std::nullopt;
  }
  pieces.push_back(std::move(out));
  return pieces;
}

std::optional<std::string> notification_line(std::string_view method, const nlohmann::json& params) {
  std::string out;
  try {
    // The fixed text takes 40 of the 128 bytes, quotes and newline included; the rest is slack for
    // escapes in the method name.
    out.reserve(128 + method.size() + records::json_text_size(params));
    out += "{\"jsonrpc\":\"2.0\",\"method\":";
    records::append_json_string(out, method);
    out += ",\"params\":";
    records::append_json_text(out, params);
    out += '}';
  } catch (const std::exception&) {
    return std::nullopt;
  }
  out += '\n';
  return out;
}

void send_notification(const OutboundLineSender& sender, std::string_view method, const nlohmann::json& params) {
  if (auto line = notification_line(method, params)) sender.send(std::move(*line));
}

void send_notification(const OutboundLineSender& sender, std::string_view method, const nlohmann::json& params,
                       const std::shared_ptr<OutboundBacklog>& backlog) {
  // The backlog is handed over only with a line that was built, so a failed one never reaches it.
  if (auto line = notification_line(method, params)) sender.send(std::move(*line), backlog);
}

}  // namespace host::rpc
