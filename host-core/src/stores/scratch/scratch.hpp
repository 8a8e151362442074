#pragma once
// Per-session scratch folders under "<data>/scratch": the path rule, removal and the start-up sweep.
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::scratch {

inline constexpr std::string_view kLogTarget = "yorl_vode_host_core::scratch";

// Folders of live sessions untouched for longer than this go in the start-up sweep.
inline constexpr std::int64_t kMaxIdleMs = 604'800'000;

// "<data>/scratch/<id>", or nothing when the id cannot be a folder name. Touches nothing on disk.
std::optional<std::string> session_scratch_dir(const std::string& data_dir, std::string_view session_id);

// Removes a deleted session's scratch folder; failures are only logged.
void remove_session_scratch(const std::string& data_dir, std::string_view session_id,
                            fs::Filesystem& fs = fs::real());

// Removes every folder under "<data>/scratch" that belongs to no live session or has not been
// modified for more than 7 days. Plain files there are left alone.
void sweep_scratch_dirs(const std::string& data_dir, const std::set<std::string>& live_session_ids,
                        fs::Filesystem& fs = fs::real());

// The session.getScratchPath answer for a session id: {"path"}. Neither looks the session up
// nor creates the folder.
Result<nlohmann::json> get_scratch_path(const std::string& data_dir, const std::string& session_id);

}  // namespace host::scratch
