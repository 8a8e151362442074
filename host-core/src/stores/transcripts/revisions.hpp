#pragma once
// <id>.revisions.jsonl: append-only bodies of message revisions. The newest line that
// matches a root message and revision index, and decodes, wins.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/transcript.hpp"

namespace host::transcripts {

using RevisionLookup = std::variant<std::monostate, records::RevisionRecord, records::LiveRevisionRecord>;

Status append_revision(const std::string& data_dir, std::string_view session_id, const records::RevisionRecord& record,
                       fs::Filesystem& fs = fs::real());
Status append_live_revision(const std::string& data_dir, std::string_view session_id,
                            const records::LiveRevisionRecord& record, fs::Filesystem& fs = fs::real());

Result<RevisionLookup> load_revisions(const std::string& data_dir, std::string_view session_id,
                                      std::string_view root_user_id, std::int64_t revision_index,
                                      fs::Filesystem& fs = fs::real());

}  // namespace host::transcripts
