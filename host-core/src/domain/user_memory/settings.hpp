#pragma once
// The memory switches in "user-memory-settings.v1.json" beside the scopes, and the revision
// token that tells the shell the file changed.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/user_memory.hpp"

namespace host::user_memory {

inline constexpr std::string_view kSettingsFile = "user-memory-settings.v1.json";

// The defaults when the file does not exist; "read <file>" or "parse <file>" with the cause.
Result<records::UserMemorySettings> load_settings(const std::string& data_dir, fs::Filesystem& fs = fs::real());

// Replaces the whole file through a temporary sibling; the previous file survives a failure.
Result<records::UserMemorySettings> update_settings(const std::string& data_dir,
                                                    const records::UserMemorySettings& settings,
                                                    fs::Filesystem& fs = fs::real());

// "<mtime in ns>-<size>" of the file, "0" when its metadata cannot be read.
std::string settings_revision(const std::string& data_dir, fs::Filesystem& fs = fs::real());

nlohmann::json write_settings_json(const records::UserMemorySettings& settings);

}  // namespace host::user_memory
