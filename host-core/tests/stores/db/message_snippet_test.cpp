// kiv_snippet against SQLite's own snippet(): the same text for every message the index
// matches, and an answer for a long message full of matches, which snippet() takes hours for.
#include "stores/db/message_snippet.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "stores/db/message_phrase.hpp"
#include "db_test_util.hpp"
#include "support/temp_dir.hpp"
#include "stores/db/steps.hpp"

namespace host::db {
namespace {

using host::test::TempDir;

class MessageSnippet : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::raw(dir_ / "s.sqlite");
    test::exec(db_, "CREATE VIRTUAL TABLE f USING fts5(text, tokenize='trigram');");
    ASSERT_TRUE(register_message_snippet(db_));
  }
  void add(const std::string& text) {
    ASSERT_TRUE(db_.execute("INSERT INTO f (rowid, text) VALUES (?1, ?2)", ++rows_, text));
  }
  static std::string phrase(const std::string& q) {
    std::string out = "\"";
    for (char c : q) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  }
  static std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  }
  // Every matched row: SQLite's snippet and ours side by side. Where two matches overlap by
  // one or two characters, SQLite 3.40 copies the rest of the text into the snippet once
  // more; ours keeps the window, which is then where its snippet begins.
  void expect_same(const std::string& match) {
    auto rows = db_.query_all(
        "SELECT text, snippet(f, 0, '', '', '\xE2\x80\xA6', 16), kiv_snippet(f) FROM f WHERE f MATCH ?1",
        [](const Row& r) { return std::tuple{r.text(0), r.text(1), r.text(2)}; }, match);
    ASSERT_TRUE(rows) << rows.error().message;
    for (const auto& [text, theirs, ours] : *rows) {
      EXPECT_LE(chars(ours), 20u) << "in " << text << " for " << match;
      std::string_view window = ours;
      if (window.ends_with(kEllipsis)) window.remove_suffix(kEllipsis.size());
      if (ours != theirs && theirs.size() > window.size() && theirs.starts_with(window)) continue;  // copied twice
      ++same_;
      EXPECT_EQ(ours, theirs) << "in " << text << " for " << match;
    }
  }
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  int same_ = 0;
  TempDir dir_;
  DbConnection db_;
  std::int64_t rows_ = 0;
};

TEST_F(MessageSnippet, ChoosesWhatSnippetChooses) {
  const std::vector<std::string> texts = {
      "hello world. this is a test: of snippets that are long enough to be cut somewhere",
      "abcdefghijklmnopqrstuvwxyz abcdefghijklmnopqrstuvwxyz XYZ",
      "short xyz",
      "\xC3\x9Cn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 text with \xC3\x9CN\xC3\x8F in it and more more more more more text",
      "First line\nsecond line. Third: the test is here.   And after it, the test again and again test",
      "test",
      "a.  \n\t test at the start of a sentence behind blanks, and much more text to follow it here",
      "no stop before this test but a long tail of words after it so that the window is cut",
  };
  for (const auto& t : texts) add(t);
  for (const char* q : {"xyz", "test", "\xC3\xBCn\xC3\xAF", "more", "line", "the test", "abc"}) expect_same(phrase(q));
  expect_same(phrase("test") + " " + phrase("more"));  // two phrases score as the same rules say
  EXPECT_GT(same_, 10);
}

TEST_F(MessageSnippet, ChoosesWhatSnippetChoosesOnRandomTexts) {
  // Few pieces, so that matches crowd together and sentences start often.
  const std::vector<std::string> pieces = {"ab", "abc", "x", "yy", ".", ":", " ", " ", "\n", "\xC3\xA9", "\xC3\x9C",
                                           "\xE2\x80\x94", "\t", "cab", "Abc", ". ", ": "};
  std::mt19937 rng(19);
  for (int i = 0; i < 300; ++i) {
    std::string t;
    const int n = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int k = 0; k < n; ++k) t += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    add(t);
  }
  for (const char* q : {"abc", "bca", "yyy", "ab ab", "cab", "b. a", "x:x", "\xC3\xA9\xC3\xA9x"}) expect_same(phrase(q));
  EXPECT_GT(same_, 500);
}

TEST_F(MessageSnippet, LongMessageFullOfMatchesIsCutQuickly) {
  add(std::string(1 << 20, 'y'));
  auto got = db_.query_row("SELECT kiv_snippet(f) FROM f WHERE f MATCH ?1", [](const Row& r) { return r.text(0); },
                           phrase("yyyy"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, std::string(18, 'y') + "\xE2\x80\xA6");
}

// The probe and kiv_phrase_in together find exactly the rows the index finds for the whole
// phrase, letter case and all.
TEST_F(MessageSnippet, LongPhraseByProbeFindsWhatThePhraseFinds) {
  ASSERT_TRUE(register_message_phrase(db_));
  const std::vector<std::string> pieces = {"abc", "ABC", "ab", "x", " ", "\xC3\x89", "\xC3\xA9", "\xCE\xA3", "\xCF\x83",
                                           "\"", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "zz"};
  std::mt19937 rng(7);
  auto random_text = [&](int most) {
    std::string t;
    const int n = std::uniform_int_distribution<int>(0, most)(rng);
    for (int k = 0; k < n; ++k) t += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    return t;
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back(random_text(40));
  for (const auto& t : texts) add(t);
  int found = 0;
  for (int i = 0; i < 60; ++i) {
    // Mostly pieces of the stored texts, so that the long phrases do match somewhere.
    const std::string& from = texts[std::uniform_int_distribution<std::size_t>(0, texts.size() - 1)(rng)];
    std::string q = i % 4 == 0 ? random_text(12) : from.substr(0, std::min<std::size_t>(from.size(), 24));
    if (i % 3 == 1)
      for (char& c : q) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (chars(q) <= kProbeChars) continue;
    auto rows = [&](const std::string& sql, auto... args) {
      auto got = db_.query_all(host::db::migrations::StepSql::of(sql), [](const Row& r) { return r.int64(0); }, args...);
      EXPECT_TRUE(got) << got.error().message;
      return got.value_or(std::vector<std::int64_t>{});
    };
    const auto whole = rows("SELECT rowid FROM f WHERE f MATCH ?1 ORDER BY rowid", phrase(q));
    const auto probed = rows("SELECT rowid FROM f WHERE f MATCH ?1 AND kiv_phrase_in(text, ?2) ORDER BY rowid",
                             phrase(std::string(phrase_probe(q))), q);
    EXPECT_EQ(probed, whole) << q;
    found += static_cast<int>(whole.size());
  }
  EXPECT_GT(found, 20);
}

}  // namespace
}  // namespace host::db
