/*
 * Keeps one memo per session for the whole process, behind one mutex, and answers lookups inside a
 * memo. Memos are handed out as shared pointers to const, so a reader goes on with the one it
 * fetched, without the lock, while another thread replaces it.
 */
#include "domain/sessions/window_memo.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace host::sessions {
namespace {

// Sessions whose memo is kept: as many as the transcript cache holds files for.
constexpr std::size_t kKeptSessions = 16;

struct Memos {
  std::mutex mu;
  // Holds the same ids as `order`, each once there; both change under `mu`.
  std::map<std::string, std::shared_ptr<const WindowMemo>, std::less<>> by_session;
  std::deque<std::string> order;  // oldest first
};

Memos& memos() {
  static Memos instance;
  return instance;
}

}  // namespace

// The pointer returned points into `lines`, so it lasts only as long as they do. With offsets 0,
// 40, 90 and a hint of 1, asking for 90 misses at 40, searches, and leaves the hint at 3; a failed
// look leaves it as it was.
const RenderedLine* WindowMemo::find(std::uint64_t at_lineage, std::uint64_t offset, std::size_t* hint) const {
  if (at_lineage == 0 || at_lineage != lineage || !lines) return nullptr;
  const std::vector<RenderedLine>& all = *lines;
  if (hint && *hint < all.size() && all[*hint].offset == offset) return &all[(*hint)++];
  auto it = std::ranges::lower_bound(all, offset, {}, &RenderedLine::offset);
  if (it == all.end() || it->offset != offset) return nullptr;
  if (hint) *hint = static_cast<std::size_t>(it - all.begin()) + 1;
  return &*it;
}

const WindowBody* WindowMemo::body_of(std::uint64_t at_lineage, const std::vector<std::uint64_t>& offsets) const {
  if (at_lineage == 0 || at_lineage != lineage || !body || body->offsets != offsets) return nullptr;
  return body.get();
}

bool same_head(const MessagePage& head, const MessagePage& page) {
  // Only `page` is asked for a navigation parent, since a head's page is stored without one.
  return !page.navigationParent && head.summary == page.summary && head.planHistory == page.planHistory &&
         head.messageStart == page.messageStart && head.messageEnd == page.messageEnd &&
         head.hasMoreAfter == page.hasMoreAfter && head.hasMoreBefore == page.hasMoreBefore &&
         head.compaction == page.compaction && head.compactions == page.compactions;
}

std::shared_ptr<const WindowMemo> window_memo(std::string_view session_id) {
  Memos& m = memos();
  std::lock_guard lock(m.mu);
  auto it = m.by_session.find(session_id);
  return it != m.by_session.end() ? it->second : nullptr;
}

void keep_window_memo(std::string_view session_id, std::shared_ptr<const WindowMemo> memo) {
  Memos& m = memos();
  // Declared before the guard, so destroyed after it unlocks.
  std::shared_ptr<const WindowMemo> dropped;  // let go outside the lock
  std::lock_guard lock(m.mu);
  auto it = m.by_session.find(session_id);
  if (it != m.by_session.end()) {
    dropped = std::exchange(it->second, std::move(memo));
    // The session keeps its old place in `order`: eviction goes by first insertion, not by last
    // use.
    return;
  }
  m.by_session.emplace(std::string(session_id), std::move(memo));
  m.order.emplace_back(session_id);
  while (m.order.size() > kKeptSessions) {
    m.by_session.erase(m.order.front());
    m.order.pop_front();
  }
}

}  // namespace host::sessions
