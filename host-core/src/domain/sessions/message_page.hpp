#pragma once
// One session as the shell reads it: its summary, a page (or all) of its messages, the plan
// approvals those messages submitted, the compactions that bear on the page and where the
// page lies in the transcript.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "domain/sessions/message_index.hpp"
#include "domain/sessions/transcript_cache.hpp"

namespace host::sessions {

inline constexpr std::int64_t kMaxPageSize = 1000;
inline constexpr std::uint64_t kMaxContentLimit = 262144;

struct MessagePageParams {
  std::optional<std::int64_t> messageBefore{};
  std::optional<std::int64_t> messageLimit{};  // turns windowing on
  std::optional<std::uint64_t> contentLimit{};
  std::optional<std::string> messageAround{};
};

// The first position of a window of `size` messages that ends before position `end`.
std::int64_t window_start(std::int64_t end, std::int64_t size);

// The window's lines, read afresh when a rename replaced the file meanwhile, with the page's
// place set in `page`; none for a messageAround the transcript lacks. Needs messageLimit.
// `known`, when given, is the transcript's cached index to place the window on first.
// Lines `held` names are not read.
Result<std::optional<transcripts::WindowLines>> read_page_window(const std::string& data_dir, fs::Filesystem& fs,
                                                                 const std::string& session_id,
                                                                 const MessagePageParams& params, MessagePage& page,
                                                                 const transcripts::CachedTranscript* known = nullptr,
                                                                 const transcripts::HeldLine* held = nullptr);

Result<std::vector<PlanHistoryEntry>> load_plan_history(db::DbConnection& db, const std::string& session_id,
                                                        const std::vector<std::string>& call_ids);

// The shell's message of a stored one, cut to `limit` characters when one is given.
records::UiMessage view_of(records::MessageRecord entry, const std::optional<std::uint64_t>& limit);

// The tool-call ids of the page's plan and goal submissions, in message order.
std::vector<std::string> collect_plan_submission_call_ids(const std::vector<records::UiMessage>& messages);

// None for a session without a live row, and for a messageAround the transcript lacks.
Result<std::optional<MessagePage>> load_message_page(StoreContext& ctx, const std::string& session_id,
                                                     const MessagePageParams& params = {});

// After a review rollback: sets "status" of the review that the session's tool message
// names for the snapshot and stores the messages again. False when nothing matched (nothing
// is written then) or the session is not live.
Result<bool> update_snapshot_tool_status(StoreContext& ctx, const std::string& session_id,
                                         const std::string& message_id, const std::string& snapshot_id,
                                         const std::string& status);

}  // namespace host::sessions
