#pragma once
// The terminal.* family: parameter checks, the working folder of a new terminal, the event sink
// that turns terminal events into terminal.event notifications, and the answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::local_terminal_rpc {

// A text member, trimmed, of 1 to `max_bytes` bytes without control characters; else "<name> is invalid".
Result<std::string> bounded_text(const std::optional<std::string>& given, std::string_view name, std::size_t max_bytes);

// The session's project folder when it exists, else the home folder, else the current folder.
std::string terminal_working_dir(db::DbConnection& db, const std::string& session_id);

// Input and resize failures: 1404 for a terminal that is not open, 1002 for too much input.
Error terminal_error_to_rpc(const std::string& terminal_id, const std::string& failure);

void register_terminal_methods(MethodTable& table);

}  // namespace host::rpc::local_terminal_rpc
