#pragma once
// Branching a session: a new independent session that starts with a copy of the source's
// conversation (all of it, or up to one message) under fresh message and call ids.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.hpp"
#include "core/error/error.hpp"
#include "core/records/transcript.hpp"
#include "domain/sessions/message_index.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "domain/sessions/ui_messages.hpp"

namespace host::sessions {

inline std::string now_rfc3339() { return base::format_rfc3339_ms(base::now_ms()); }

inline constexpr std::size_t kMaxBranchTitleChars = 100;

struct BranchOutcome {
  enum class Kind { created, not_found, running };
  Kind kind = Kind::not_found;
  std::optional<MessagePage> page;  // created only
};

Result<BranchOutcome> branch_session(StoreContext& ctx, const std::string& source_id,
                                     const std::optional<std::string>& title,
                                     const std::optional<std::string>& through_message_id);

// The row (copied from the source's) and its index rows, in one transaction.
Status insert_branch_session(db::DbConnection& db, const std::string& new_id, const std::string& title,
                             const std::vector<records::MessageRecord>& records,
                             const std::vector<std::optional<std::string>>& texts, std::int64_t branch_time,
                             const std::string& source_id);

// A compaction carried into the branch through the id maps; none when its through message
// was not copied.
std::optional<records::CompactionRecord> rewrite_branch_compaction(const records::CompactionRecord& compaction,
                                                                   const IdMap& message_ids, const IdMap& call_ids);

}  // namespace host::sessions
