#pragma once
// The process-wide cache of transcript indexes, message search over the messages index,
// and the shell's forms of a search hit and a message page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/messages.hpp"
#include "core/records/search.hpp"
#include "core/records/sessions.hpp"
#include "core/records/transcript.hpp"
#include "stores/transcripts/index.hpp"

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
  friend bool operator==(const PlanHistoryEntry&, const PlanHistoryEntry&) = default;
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

namespace host::records {

template <>
struct RecordTraits<sessions::PlanHistoryEntry> {
  using R = sessions::PlanHistoryEntry;
  static constexpr std::string_view name = "PlanHistoryEntry";
  static inline const auto fields = std::tuple{
      required("proposal", &R::proposal),
      required("superseded", &R::superseded),
  };
};

// The page's own members. The summary's members stand beside them in the same object, and
// the messages are written one by one so that each is let go once written.
template <>
struct RecordTraits<sessions::MessagePage> {
  using R = sessions::MessagePage;
  static constexpr std::string_view name = "MessagePage";
  static inline const auto fields = std::tuple{
      unwritten_when_default(defaulted("planHistory", &R::planHistory, std::vector<sessions::PlanHistoryEntry>{})),
      optional("navigationParent", &R::navigationParent),
      optional("messageStart", &R::messageStart),
      optional("messageEnd", &R::messageEnd),
      optional("hasMoreAfter", &R::hasMoreAfter),
      optional("hasMoreBefore", &R::hasMoreBefore),
      optional("compaction", &R::compaction),
      unwritten_when_default(defaulted("compactions", &R::compactions, std::vector<records::CompactionRecord>{})),
  };
};

}  // namespace host::records
