/*
 * Remembers, per session, which file texts were viewed under which tag and which of their lines
 * were shown, along with named registers of lines. Everything runs inside the state's with_lock,
 * and lookups return copies so that nothing points into the maps afterwards. Recording a view or
 * storing a register also evicts the oldest entries, which keeps each session within its limits.
 * The path order, the view map and the retained byte count describe the same records and must
 * change together.
 */
#include "tools/hashline/view_state.hpp"

#include <algorithm>

#include "core/base/case.hpp"
#include "tools/hashline/tag.hpp"

namespace host::tools::hashline {
namespace {


// Keeps each name once, oldest at the front, which is the end eviction takes from. Lookups do not
// call this, so age is measured from the last record or store.
void move_to_back(std::vector<std::string>& order, const std::string& name) {
  std::erase(order, name);
  order.push_back(name);
}

// Must run before a record is destroyed, since it reads the size of its text. The min keeps the
// unsigned count from wrapping below zero.
void release(SessionViews& s, const ViewRecord& r) {
  if (r.retained) s.retained_bytes -= std::min(s.retained_bytes, r.text.size());
}

// `path` must not refer to an element of path_order: the erase would change or destroy it before
// the map lookup uses it.
void drop_path(SessionViews& s, const std::string& path) {
  std::erase(s.path_order, path);
  auto it = s.views.find(path);
  if (it == s.views.end()) return;
  for (const auto& r : it->second) release(s, r);
  s.views.erase(it);
}

SessionViews* find_session(std::unordered_map<std::string, SessionViews>& sessions, const std::string& id) {
  auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : &it->second;
}

// Records are added at the front, so the first match is the newest. The `retained` test matters
// for an empty text, which would otherwise equal a record whose text was too large to keep. The
// pointer is good only while the lock is held.
ViewRecord* newest_with_text(SessionViews* s, const std::string& path, std::string_view text) {
  if (!s) return nullptr;
  auto it = s->views.find(path);
  if (it == s->views.end()) return nullptr;
  for (auto& r : it->second)
    if (r.retained && r.text == text) return &r;
  return nullptr;
}

}  // namespace

// The other functions use a path exactly as given, so two spellings of one file would be two
// separate keys.
std::string to_forward_slash_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

void record_view(HashlineViewState& state, const std::string& session_id, const std::string& path,
                 std::string_view text, std::string_view tag, std::optional<LineSet> lines) {
  state.with_lock(0, [&](auto& sessions) {
    SessionViews& s = sessions[session_id];
    move_to_back(s.path_order, path);
    auto& records = s.views[path];
    for (auto& r : records) {
      // The tag alone does not identify a text: it has four hex digits and ignores trailing
      // blanks, so texts that differ can share it and get records of their own.
      if (r.tag == tag && r.text == text) {
        // Without a line set the existing record keeps what it had. A match leaves the record's
        // place in the list unchanged, though its path has already moved to the back.
        if (lines) {
          if (r.lines) r.lines->merge(*lines);
          else r.lines = std::move(lines);
        }
        return 0;
      }
    }
    ViewRecord rec{std::string(tag), {}, false, std::move(lines)};
    // A larger text is not stored, but its tag and lines are, so lookup_view still finds the
    // record while the lookups by text skip it.
    if (text.size() <= kMaxRetainedTextBytes) {
      rec.text = std::string(text);
      rec.retained = true;
      s.retained_bytes += text.size();
    }
    records.push_front(std::move(rec));
    while (records.size() > kMaxViewsPerFile) {
      release(s, records.back());
      records.pop_back();
    }
    // The path just recorded sits at the back, so other files are dropped first. Each round
    // removes one path with all its records, which lowers both measures.
    while (!s.path_order.empty() &&
           (s.path_order.size() > kMaxFilesPerSession || s.retained_bytes > kMaxRetainedBytesPerSession)) {
      // The copy is needed because drop_path erases this very element from path_order before it
      // searches the map.
      drop_path(s, std::string(s.path_order.front()));
    }
    return 0;
  });
}

void record_read_view(const std::optional<ViewContext>& ctx, const std::string& path, std::string_view text,
                      std::string_view tag, LineSet seen) {
  if (!ctx || !ctx->state) return;
  record_view(*ctx->state, ctx->session_id, path, text, tag, std::move(seen));
}

void record_written_view(const std::optional<ViewContext>& ctx, const std::string& path, std::string_view text,
                         std::string_view tag) {
  if (!ctx || !ctx->state) return;
  const std::size_t n = tag::split_lines(text).size();
  LineSet all = n > 0 ? LineSet::range(1, static_cast<std::uint32_t>(n)) : LineSet();
  record_view(*ctx->state, ctx->session_id, path, text, tag, std::move(all));
}

// Tags compare without regard to ASCII case, as a parsed header keeps the case it was written in.
// If several texts share the tag, the newest record is returned.
std::optional<ViewRecord> lookup_view(HashlineViewState& state, const std::string& session_id,
                                      const std::string& path, std::string_view tag) {
  return state.with_lock(std::optional<ViewRecord>(), [&](auto& sessions) -> std::optional<ViewRecord> {
    SessionViews* s = find_session(sessions, session_id);
    if (!s) return std::nullopt;
    auto it = s->views.find(path);
    if (it == s->views.end()) return std::nullopt;
    for (const auto& r : it->second)
      if (base::ascii_iequal(r.tag, tag)) return r;
    return std::nullopt;
  });
}

// The outer optional is empty when no retained record has this text; the inner one is empty when
// the record exists but carries no line set. Callers must test the two separately.
std::optional<std::optional<LineSet>> lookup_view_by_text(HashlineViewState& state, const std::string& session_id,
                                                          const std::string& path, std::string_view text) {
  using Found = std::optional<std::optional<LineSet>>;
  return state.with_lock(Found(), [&](auto& sessions) -> Found {
    const ViewRecord* r = newest_with_text(find_session(sessions, session_id), path, text);
    if (!r) return std::nullopt;
    return r->lines;
  });
}

// Adds to an existing record only; when the text has none, nothing is created.
void merge_revealed_lines(HashlineViewState& state, const std::string& session_id, const std::string& path,
                          std::string_view text, const LineSet& lines) {
  state.with_lock(0, [&](auto& sessions) {
    ViewRecord* r = newest_with_text(find_session(sessions, session_id), path, text);
    if (!r) return 0;
    if (r->lines) r->lines->merge(lines);
    else r->lines = lines;
    return 0;
  });
}

// Drops the path's views but leaves the session's registers alone, and does not create a session
// for an unknown id.
void forget_viewed_path(HashlineViewState& state, const std::string& session_id, const std::string& path) {
  state.with_lock(0, [&](auto& sessions) {
    if (SessionViews* s = find_session(sessions, session_id)) drop_path(*s, path);
    return 0;
  });
}

// Removes the whole session entry, registers included.
void forget_session_views(HashlineViewState& state, const std::string& session_id) {
  state.with_lock(0, [&](auto& sessions) { return static_cast<int>(sessions.erase(session_id)); });
}

void clear_view_state(HashlineViewState& state) {
  state.with_lock(0, [&](auto& sessions) {
    sessions.clear();
    return 0;
  });
}

void store_register(HashlineViewState& state, const std::string& session_id, const std::string& name,
                    std::vector<std::string> lines) {
  state.with_lock(0, [&](auto& sessions) {
    SessionViews& s = sessions[session_id];
    // Storing a name again makes it the newest. If the limit were 2, storing a, b, a, c would drop
    // b.
    move_to_back(s.register_order, name);
    s.registers[name] = std::move(lines);
    while (s.register_order.size() > kMaxRegistersPerSession) {
      // The map entry goes first, because the front of the order holds its key.
      s.registers.erase(s.register_order.front());
      s.register_order.erase(s.register_order.begin());
    }
    return 0;
  });
}

// An empty optional means an unknown session or name; a register stored with no lines comes back
// as an empty vector.
std::optional<std::vector<std::string>> lookup_register(HashlineViewState& state, const std::string& session_id,
                                                        const std::string& name) {
  using Found = std::optional<std::vector<std::string>>;
  return state.with_lock(Found(), [&](auto& sessions) -> Found {
    SessionViews* s = find_session(sessions, session_id);
    if (!s) return std::nullopt;
    auto it = s->registers.find(name);
    if (it == s->registers.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace host::tools::hashline
