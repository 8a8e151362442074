#include "stores/db/message_snippet.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host::db {
namespace {

constexpr int kTokens = 16;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// What a window gains for the first match of each phrase, for every further match, and
// for starting a sentence (the text's first sentence a little more).
constexpr std::int64_t kFirstOfPhrase = 1000;
constexpr std::int64_t kFurther = 1;
constexpr std::int64_t kSentenceBonus = 100;
constexpr std::int64_t kTextStartBonus = 120;

struct Hit {
  int pos;
  int phrase;
  int sentence = -1;  // the last sentence start at or before pos; -1 when none is weighed
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returned by a token callback that has seen all it needs: the tokenizer stops there.
constexpr int kEnough = SQLITE_DONE;

// Tokens that start a sentence (the first one, and each one behind blanks that follow a '.'
// or ':'), noted for each hit as the last one at or before it. The text is walked once, as
// the tokens come in order, and only up to the last hit.
struct SentenceStarts {
  std::string_view text;
  std::vector<Hit>* hits;
  std::size_t next_hit = 0;
  std::size_t cursor = 0;
  bool blanks_behind = false;  // the bytes right before `cursor` end in a blank
  char last_non_blank = 0;
  int token = 0;
  int last_start = -1;

  static int on_token(void* self, int flags, const char*, int, int start, int) {
    auto& s = *static_cast<SentenceStarts*>(self);
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    const auto until = std::min(static_cast<std::size_t>(start), s.text.size());
    for (; s.cursor < until; ++s.cursor) {
      const char c = s.text[s.cursor];
      s.blanks_behind = is_blank(c);
      if (!s.blanks_behind) s.last_non_blank = c;
    }
    if (s.token == 0 || (s.blanks_behind && (s.last_non_blank == '.' || s.last_non_blank == ':'))) {
      s.last_start = s.token;
    }
    auto& hits = *s.hits;
    for (; s.next_hit < hits.size() && hits[s.next_hit].pos <= s.token; ++s.next_hit)
      hits[s.next_hit].sentence = s.last_start;
    ++s.token;
    return s.next_hit < hits.size() ? SQLITE_OK : kEnough;
  }
};

// Byte offsets where the token `first` starts and the token `last` ends.
struct TokenBounds {
  int first;
  int last;
  int token = 0;
  int first_start = 0;
  int last_end = -1;

  static int on_token(void* self, int flags, const char*, int, int start, int end) {
    auto& b = *static_cast<TokenBounds*>(self);
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    if (b.token == b.first) b.first_start = start;
    if (b.token == b.last) b.last_end = end;
    ++b.token;
    return b.token > b.last ? kEnough : SQLITE_OK;
  }
};

int tokenize(const Fts5ExtensionApi* api, Fts5Context* fts, std::string_view text, void* ctx,
             int (*on_token)(void*, int, const char*, int, int, int)) {
  const int rc = api->xTokenize(fts, text.data(), static_cast<int>(text.size()), ctx, on_token);
  return rc == kEnough ? SQLITE_OK : rc;
}

class Chooser {
 public:
  Chooser(std::vector<Hit> hits, std::vector<int> phrase_size, int doc_size)
      : hits_(std::move(hits)), phrase_size_(std::move(phrase_size)), doc_size_(doc_size), seen_(phrase_size_.size()) {}

  // The matches in [from, from + kTokens): their score, and the start that centres them.
  std::int64_t score(std::int64_t from, std::int64_t* centred) {
    const std::int64_t end = from + kTokens;
    auto it = std::lower_bound(hits_.begin(), hits_.end(), from, [](const Hit& h, std::int64_t p) { return h.pos < p; });
    std::fill(seen_.begin(), seen_.end(), false);
    std::int64_t total = 0;
    std::int64_t first = -1;
    std::int64_t last = 0;
    for (; it != hits_.end() && it->pos < end; ++it) {
      total += seen_[it->phrase] ? kFurther : kFirstOfPhrase;
      seen_[it->phrase] = true;
      if (first < 0) first = it->pos;
      last = it->pos + phrase_size_[it->phrase];
    }
    if (centred) {
      std::int64_t adjusted = first - (kTokens - (last - first)) / 2;
      if (adjusted + kTokens > doc_size_) adjusted = doc_size_ - kTokens;
      if (adjusted < 0) adjusted = 0;
      *centred = adjusted;
    }
    return total;
  }

  // The first token of the best window: around the best-scoring match, or at the start of
  // a sentence that holds one.
  int best_start() {
    std::int64_t best_score = 0;
    std::int64_t best = 0;
    for (const Hit& hit : hits_) {
      std::int64_t centred = 0;
      if (std::int64_t s = score(hit.pos, &centred); s > best_score) {
        best_score = s;
        best = centred;
      }
      const int at = hit.sentence;
      if (at < 0 || doc_size_ <= kTokens || at >= hit.pos) continue;
      const std::int64_t s = score(at, nullptr) + (at == 0 ? kTextStartBonus : kSentenceBonus);
      if (s > best_score) {
        best_score = s;
        best = at;
      }
    }
    return static_cast<int>(best);
  }

 private:
  std::vector<Hit> hits_;
  std::vector<int> phrase_size_;
  std::int64_t doc_size_;
  std::vector<bool> seen_;
};

// The first matches of every phrase in position order (a phrase's earlier ones first on a tie),
// cut where the first phrase that has more than kMaxSnippetMatches stops being read, so every
// window weighed sees all its phrases. The phrase lists are walked, never gathered whole.
int first_hits(const Fts5ExtensionApi* api, Fts5Context* fts, std::vector<Hit>& hits) {
  const int phrases = api->xPhraseCount(fts);
  std::int64_t cut = INT64_MAX;
  for (int p = 0; p < phrases; ++p) {
    Fts5PhraseIter it;
    int column = 0, pos = 0;
    std::size_t taken = 0;
    if (int rc = api->xPhraseFirst(fts, p, &it, &column, &pos); rc != SQLITE_OK) return rc;
    for (; column >= 0; api->xPhraseNext(fts, &it, &column, &pos)) {
      if (column != 0) continue;
      if (taken == kMaxSnippetMatches) {
        cut = std::min<std::int64_t>(cut, pos);
        break;
      }
      hits.push_back({pos, p});
      ++taken;
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.pos < b.pos; });
  std::erase_if(hits, [cut](const Hit& h) { return h.pos >= cut; });
  if (hits.size() > kMaxSnippetMatches) hits.resize(kMaxSnippetMatches);
  return SQLITE_OK;
}

void message_snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  auto failed = [&](int rc) { sqlite3_result_error_code(ctx, rc); };
  std::vector<Hit> hits;
  if (int rc = first_hits(api, fts, hits); rc != SQLITE_OK) return failed(rc);
  std::vector<int> phrase_size(static_cast<std::size_t>(api->xPhraseCount(fts)));
  for (std::size_t p = 0; p < phrase_size.size(); ++p) phrase_size[p] = api->xPhraseSize(fts, static_cast<int>(p));
  int doc_size = 0;
  if (int rc = api->xColumnSize(fts, 0, &doc_size); rc != SQLITE_OK) return failed(rc);
  const char* raw = nullptr;
  int size = 0;
  if (int rc = api->xColumnText(fts, 0, &raw, &size); rc != SQLITE_OK) return failed(rc);
  if (!raw) return sqlite3_result_null(ctx);
  const std::string_view text(raw, static_cast<std::size_t>(size));

  if (!hits.empty()) {
    SentenceStarts sentences{text, &hits};
    if (int rc = tokenize(api, fts, text, &sentences, SentenceStarts::on_token); rc != SQLITE_OK) return failed(rc);
  }
  const int start = Chooser(std::move(hits), std::move(phrase_size), doc_size).best_start();
  const int last = start + kTokens - 1;

  TokenBounds bounds{start, last};
  if (int rc = tokenize(api, fts, text, &bounds, TokenBounds::on_token); rc != SQLITE_OK) return failed(rc);
  std::string out;
  const auto from = static_cast<std::size_t>(start > 0 ? bounds.first_start : 0);
  if (start > 0) out += kEllipsis;
  if (last >= doc_size - 1 || bounds.last_end < 0) {
    out += text.substr(std::min(from, text.size()));
  } else {
    out += text.substr(from, static_cast<std::size_t>(bounds.last_end) - from);
    out += kEllipsis;
  }
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

Status register_message_snippet(DbConnection& db) {
  // The full-text module hands out its interface only through this statement.
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(db.last_error());
  }
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (!api) return fail("full-text search is not available");
  if (api->xCreateFunction(api, "kiv_snippet", nullptr, message_snippet, nullptr) != SQLITE_OK) {
    return std::unexpected(db.last_error());
  }
  return {};
}

}  // namespace host::db
