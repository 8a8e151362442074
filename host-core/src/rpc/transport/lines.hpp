#pragma once
// Response and notification lines: compact JSON with the envelope's members in their
// fixed order, one "\n" at the end.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/json_rpc_request.hpp"
#include "rpc/transport/channel.hpp"
#include "rpc/transport/dispatch.hpp"
#include "rpc/transport/errors.hpp"

namespace host::rpc {

// {"code":…,"message":…[,"data":…]}
void serialize_error_object(std::string& out, const RpcError& error);

// The whole line, "\n" included; nothing when a value cannot be written.
std::optional<std::string> response_line(const nlohmann::json& id, const RpcResult& result);
std::optional<std::string> response_line(const records::RequestId& id, const RpcResult& result);
// Takes the result and lets go of each part once written: a whole transcript is not held
// as a value and as text at once.
std::optional<std::string> response_line(const records::RequestId& id, RpcResult&& result);

// The same line in pieces, "\n" at the end of the last, cut as it is written: a big answer is
// never held whole beside its value, nor joined into one string after.
using LinePieces = std::vector<std::string>;
inline constexpr std::size_t kLinePieceBytes = 1 << 20;
std::optional<LinePieces> response_line_pieces(const records::RequestId& id, RpcResult&& result);
std::optional<std::string> notification_line(std::string_view method, const nlohmann::json& params);

// Queues a notification; a line that cannot be written or sent is dropped silently.
void send_notification(const OutboundLineSender& sender, std::string_view method, const nlohmann::json& params);
// The same, counted in `backlog` until written.
void send_notification(const OutboundLineSender& sender, std::string_view method, const nlohmann::json& params,
                       const std::shared_ptr<OutboundBacklog>& backlog);

}  // namespace host::rpc
