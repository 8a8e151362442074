#pragma once
// Helpers the project-group operations share; not for use outside this folder.
#include <optional>
#include <string>
#include <string_view>

#include "stores/db/project_groups/project_groups.hpp"

namespace host::db::project_groups::detail {

// The first group of the merged list whose id equals `id` byte for byte.
Result<std::optional<ProjectGroupRecord>> find_group(DbConnection& db, std::string_view id);
// As find_group, with a missing group as the failure "project group not found".
Result<ProjectGroupRecord> require_group(DbConnection& db, std::string_view id);
// Writes the record under its id in the groups namespace.
Status write_group(DbConnection& db, const ProjectGroupRecord& group);
// A fresh random UUID version 4, lower-case hyphenated.
Result<std::string> new_group_id();
// Unicode scalar values of a UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace host::db::project_groups::detail
