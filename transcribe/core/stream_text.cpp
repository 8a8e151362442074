#include <algorithm>
#include <cstring>

#include "core/model.hpp"
#include "core/stream.hpp"

namespace transcribe::stream {
namespace {

// Moves pos back to the first byte of the character it falls in.
size_t aligned(const std::string& text, size_t pos) {
  pos = std::min(pos, text.size());
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

size_t common_prefix(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Families that say how many leading tokens, words or segments are settled.
bool reports_settled_counts(const transcribe_session* s) {
  return s->model && s->model->arch && s->model->arch->reports_settled_counts;
}

size_t settled_length(const transcribe_session* s) {
  const std::string& f = s->full_text;
  if (s->n_committed_tokens < 1) {
    bool words = s->n_committed_words >= 1 && static_cast<size_t>(s->n_committed_words) >= s->words.size();
    bool segments =
        s->n_committed_segments >= 1 && static_cast<size_t>(s->n_committed_segments) >= s->segments.size();
    return (words || segments) ? f.size() : 0;
  }
  if (s->tokens.empty()) return 0;
  std::string settled;
  size_t n = std::min(static_cast<size_t>(s->n_committed_tokens), s->tokens.size());
  for (size_t i = 0; i < n; ++i) settled += s->tokens[i].text;
  if (starts_with(f, settled)) return settled.size();
  // A token text may carry the word's leading blank that the transcript dropped.
  if (!settled.empty() && settled[0] == ' ' && (f.empty() || f[0] != ' ')) {
    std::string shortened = settled.substr(1);
    if (starts_with(f, shortened)) return shortened.size();
    return aligned(f, common_prefix(f, shortened));
  }
  return aligned(f, common_prefix(f, settled));
}

// The agreement rule: commit what the last N hypotheses share.
size_t agreed_length(transcribe_session* s) {
  const std::string& f = s->full_text;
  uint32_t n = s->agreement_window == 0 ? 3 : s->agreement_window;
  if (n == 1) return f.size();
  s->history.push_back(f);
  while (s->history.size() > n) s->history.pop_front();
  if (s->history.size() < n) return 0;
  const std::string& oldest = s->history.front();
  size_t len = oldest.size();
  for (const std::string& h : s->history) len = std::min(len, aligned(oldest, common_prefix(oldest, h)));
  return aligned(f, std::min(len, f.size()));
}

}  // namespace

TextChange update_text(transcribe_session* s, bool final) {
  std::string& f = s->full_text;
  std::string& c = s->committed_text;
  const std::string old_c = c;
  const std::string old_t = s->tentative_text;
  bool extended = false;

  if (!s->has_result) {
    s->tentative_text.clear();
  } else if (final) {
    if (s->commit_mode == 1 || c.empty()) {
      c = f;
    } else if (starts_with(f, c) && f.size() > c.size()) {
      c.append(f, c.size());
      extended = true;
    }
    s->committed_prefix_len = f.size();
    s->tentative_text.clear();
  } else {
    size_t l = 0;
    if (s->commit_mode == 1)
      l = 0;
    else if (reports_settled_counts(s))
      l = settled_length(s);
    else
      l = agreed_length(s);

    size_t p = aligned(f, std::min<uint64_t>(s->committed_prefix_len, f.size()));
    size_t target = aligned(f, std::min(l, f.size()));
    // Committed text only grows, and only while it still matches the hypothesis.
    if (target > p && c.size() == p && f.compare(0, p, c) == 0) {
      c.append(f, p, target - p);
      s->committed_prefix_len = target;
      extended = true;
    }
    s->tentative_text = f.substr(aligned(f, std::min<uint64_t>(s->committed_prefix_len, f.size())));
  }
  return TextChange{extended || c != old_c, s->tentative_text != old_t};
}

void fill_update(transcribe_session* s, transcribe_stream_update* u, uint32_t prev_revision,
                 const std::string& prev_text, bool prev_has_result, bool committed_changed, bool tentative_changed) {
  // The update was cleared before the family ran, so a true `changed` is the
  // family's own; the flag beside it tells an explicit false from an untouched one.
  bool family_changed = u && u->changed;
  bool family_set = s->update_changed_set || family_changed;
  bool visible = s->has_result != prev_has_result || s->full_text != prev_text || committed_changed || tentative_changed;
  auto write_flags = [&] {
    if (u->struct_size >= 41) u->committed_changed = committed_changed;
    if (u->struct_size >= 42) u->tentative_changed = tentative_changed;
  };
  if (!visible && !family_changed) {
    if (!u) return;
    if (!family_set) u->changed = s->revision != prev_revision;
    u->revision = s->revision;
    write_flags();
    return;
  }
  if (s->revision == prev_revision) ++s->revision;
  if (!u) return;
  u->changed = true;
  u->revision = s->revision;
  write_flags();
}

}  // namespace transcribe::stream
