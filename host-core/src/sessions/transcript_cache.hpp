#pragma once
// The process-wide cache of transcript indexes, message search over the messages index,
// and the shell's forms of a search hit and a message page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "error/error.hpp"
#include "fs/fs.hpp"
#include "records/messages.hpp"
#include "records/search.hpp"
#include "records/sessions.hpp"
#include "records/transcript.hpp"
#include "transcripts/index.hpp"

namespace host::sessions {

using transcripts::IndexHandle;
using transcripts::TranscriptIndex;

// The session's index brought up to date with its transcript; the cache keeps the result.
Result<IndexHandle> get_transcript_index(const std::string& data_dir, std::string_view session_id,
                                             fs::Filesystem& fs = fs::real());
// Drops the session's cached index; every rewrite or delete of a transcript calls it.
void evict_transcript_index(std::string_view session_id);

using records::MessageSearchHit;

// Newest first. Three or more characters search the full-text index as one phrase; one or
// two characters run a literal substring match. The limit is clamped to 1..100.
Result<std::vector<MessageSearchHit>> search_messages(db::DbConnection& db, std::string_view query,
                                                      std::int64_t limit);
nlohmann::json serialize_search_hit(const MessageSearchHit& hit);

struct PlanHistoryEntry {
  nlohmann::json proposal;  // the plan approval as its own encoder wrote it
  bool superseded = false;
};

struct MessagePage {
  records::SessionSummary summary;
  std::vector<records::UiMessage> messages;
  std::vector<PlanHistoryEntry> planHistory;
  std::optional<records::UiMessage> navigationParent;
  std::optional<std::int64_t> messageStart;
  std::optional<std::int64_t> messageEnd;
  std::optional<bool> hasMoreAfter;
  std::optional<bool> hasMoreBefore;
  std::optional<records::CompactionRecord> compaction;
  std::vector<records::CompactionRecord> compactions;
};
// Takes the page: each message is released as soon as it is written.
nlohmann::json serialize_message_page(MessagePage page);

}  // namespace host::sessions
