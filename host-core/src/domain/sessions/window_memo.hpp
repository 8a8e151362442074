#pragma once
// What the last window read of a session made of its lines, kept so that the same window asked
// again, or the newest window after appends, turns into messages only the lines it has not
// seen, and writes the page around them again only when what that text comes from changed.
// A line is known by the offset where it starts in an index lineage (see CachedTranscript):
// within one lineage those bytes never change.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/sessions/summary.hpp"
#include "domain/sessions/transcript_cache.hpp"

namespace host::sessions {

// One message line as the page shows it.
struct RenderedLine {
  std::uint64_t offset = 0;  // where the stored line starts
  std::string id;
  std::string text;                      // the shell's message as JSON text
  std::optional<std::string> plan_call;  // the call id of a plan or goal submission
};

// The page's text before its messages (up to and with `"messages":[`) and after them, and the
// page it was written from (without messages or a navigation parent).
struct PageHead {
  MessagePage page;
  std::string before;
  std::string after;
  RowTimes times;  // of the row the page's summary was read from
};

// The messages of a window as the page lists them (one per id, joined by commas) and the
// lines they came from.
struct WindowBody {
  std::vector<std::uint64_t> offsets;  // one per position of the window
  std::string text;
  std::vector<std::string> plan_calls;  // of the plan and goal submissions among them, in order
};

// The session's row as a read-only connection last read it, at that connection's data
// version: the same version on the same connection means the row still reads so.
struct SummaryRead {
  std::uint64_t connection = 0;  // its serial
  std::int64_t version = 0;
  records::SessionSummary summary;
};

struct WindowMemo {
  std::uint64_t lineage = 0;  // of the index the lines were read through; 0 holds none
  std::optional<std::uint64_t> content_limit;
  std::shared_ptr<const std::vector<RenderedLine>> lines;  // by offset; null for none
  std::shared_ptr<const PageHead> head;
  std::shared_ptr<const WindowBody> body;
  std::shared_ptr<const SummaryRead> summary;  // null for none

  // The line that starts at `offset` of the `lineage`, when it was kept. `hint`, when given,
  // is where the last look ended: lines looked up in file order are found next to it.
  const RenderedLine* find(std::uint64_t lineage, std::uint64_t offset, std::size_t* hint = nullptr) const;
  // The body of the window of the lines at `offsets` of the `lineage`, when it was kept.
  const WindowBody* body_of(std::uint64_t lineage, const std::vector<std::uint64_t>& offsets) const;
};

// Whether `head` was written from a page with the same members as `page` besides its messages.
bool same_head(const MessagePage& head, const MessagePage& page);

// The session's memo, or null.
std::shared_ptr<const WindowMemo> window_memo(std::string_view session_id);
// Keeps `memo` as the session's; the memos of the last few sessions are kept.
void keep_window_memo(std::string_view session_id, std::shared_ptr<const WindowMemo> memo);

}  // namespace host::sessions
