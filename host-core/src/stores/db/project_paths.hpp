#pragma once
// The one key of a project folder: the normalised project path.
#include <optional>
#include <string>
#include <string_view>

namespace host::db::repositories {

// Canonical form of the folder when it resolves, then the textual rules; none for a blank path.
std::optional<std::string> normalize_project_path(std::string_view path);
// The textual rules alone: trimmed, forward slashes, no "//?/" before a drive, no trailing slash.
std::optional<std::string> clean_project_path(std::string_view text);

}  // namespace host::db::repositories
