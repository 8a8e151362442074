/*
 * Tests session search from the text helpers up to whole queries. The first tests take plain
 * strings and check case-insensitive matching, snippet windows and sentence cutting, including
 * texts large enough to be handled in pieces. The fixture tests then store sessions and messages
 * in a database and check which hits come back, in what order and on which page. The last one
 * calls the matching function directly from SQL.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/session_search/search.hpp"
#include "domain/session_search/text_match.hpp"
#include "domain/turn_queue/db_fixture.hpp"
#include "stores/db/steps.hpp"

namespace host::test {
namespace {

namespace ss = session_search;
// A single character but three bytes in UTF-8. It is added outside the window, so a snippet of 180
// characters may be longer by the marks at its ends.
const std::string kEllipsis = "\u2026";

TEST(MatchOffsets, CountCharactersOfTheGivenText) {
  // Offsets count characters, not bytes, with the end exclusive. In the text with two accented
  // letters "ici" starts at character 4, although each of those letters takes two bytes and its
  // byte position is 6. The query is trimmed before matching.
  struct Case {
    std::string text, query;
    std::optional<std::pair<std::size_t, std::size_t>> expected;
  } cases[] = {
      {"Hello World", "WORLD", std::pair<std::size_t, std::size_t>{6, 11}},
      {"Hello World", "  world ", std::pair<std::size_t, std::size_t>{6, 11}},
      {"Hello World", "", std::nullopt},
      {"Hello", "bye", std::nullopt},
      {"\u00c9t\u00e9 ici", "ICI", std::pair<std::size_t, std::size_t>{4, 7}},
      // U+0130 lower-cases to two characters; positions stay those of the text as given.
      {"\u0130stanbul", "stan", std::pair<std::size_t, std::size_t>{1, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(ss::find_match_offsets(c.text, c.query), c.expected) << c.text;
  EXPECT_TRUE(ss::contains_folded("ÉCOLE", "école"));
  // An empty query is contained in every text, yet find_match_offsets reports no position for it.
  // Callers have to treat the two answers separately.
  EXPECT_TRUE(ss::contains_folded("x", ""));
}

TEST(Snippets, WindowLeadsWithAThirdAndMarksCuts) {
  std::string text(1000, 'a');
  text.replace(500, 3, "XYZ");
  auto snippet = ss::make_snippet(text, "xyz", 180);
  // The match is at 500 and a third of 180 is 60, so the window starts at 440 and covers 180
  // characters. Text is cut off on both sides, hence both marks.
  EXPECT_EQ(snippet, kEllipsis + text.substr(440, 180) + kEllipsis);
  EXPECT_EQ(ss::make_snippet("short text", "", 180), "short text");
  EXPECT_EQ(ss::make_snippet(std::string(200, 'b'), "", 180), std::string(180, 'b') + kEllipsis);
  // A match longer than the window is kept whole.
  EXPECT_EQ(ss::make_snippet(std::string(10, 'c'), std::string(10, 'c'), 4), std::string(10, 'c'));
}

TEST(Snippets, SentenceAroundTheMatch) {
  struct Case {
    // A full stop inside 1.2 does not end a sentence, a closing quote after the stop belongs to
    // it, and a line break ends it. Without a match the text itself comes back.
    std::string text, query, expected;
  } cases[] = {
      {"First one. Second has it. Third.", "has", "Second has it."},
      {"Use version 1.2 now. Then stop.", "version", "Use version 1.2 now."},
      {"Really?! Yes \"quoted.\" End", "yes", "Yes \"quoted.\""},
      {"line one\nline two here\nline three", "two", "line two here"},
      {"no match here", "zzz", "no match here"},
  };
  for (const auto& c : cases) EXPECT_EQ(ss::sentence_snippet(c.text, c.query, 180), c.expected) << c.text;
  // The sentence is longer than the limit of 180, so it is cut again around the match, which must
  // survive the cut.
  std::string long_sentence(400, 'w');
  long_sentence.replace(300, 3, "key");
  auto cut = ss::sentence_snippet(long_sentence + ".", "key", 180);
  EXPECT_TRUE(cut.starts_with(kEllipsis));
  EXPECT_NE(cut.find("key"), std::string::npos);
}

TEST(Snippets, BigTextsAreSearchedPieceByPiece) {
  // A match across the place where the lowered text is cut, in a text with no cut allowed
  // near it (letters only) and in one with blanks.
  for (const char filler : {'w', ' '}) {
    std::string text(200000, filler);
    // The replacement is 13 bytes: six letters, a two-byte accented one and five more. It starts
    // at 65530, so the accented letter begins at 65536 and the needle straddles that point. The
    // total length stays 200000.
    text.replace(65530, 13, "NEEDLE\u00c9TOILE");
    EXPECT_TRUE(ss::contains_folded(text, "needle\u00e9toile")) << filler;
    EXPECT_EQ(ss::find_match_offsets(text, "\u00c9TOILE"), (std::pair<std::size_t, std::size_t>{65536, 65542}))
        << filler;
    EXPECT_FALSE(ss::contains_folded(text, "needles")) << filler;
  }
  // A long run of sentence ends is measured once, not once for every mark in it.
  const std::string marks(1 << 20, '!');
  // The million marks form a sentence of their own, so only the sentence holding the key is
  // returned.
  EXPECT_EQ(ss::sentence_snippet(marks + " the key. After.", "key", 180), "the key.");
  // A third of 9 is 3, so the window starts three characters before the match: two x and a blank.
  // The text ends with the key, so there is no closing mark.
  EXPECT_EQ(ss::sentence_snippet("Before. " + std::string(1 << 20, 'x') + " key", "key", 9), kEllipsis + "xx key");
}

TEST(FullTextFilter, SkippedForShortOrCasedNonAsciiQueries) {
  // At least three characters are needed, counted as characters and not bytes, so three Japanese
  // ones pass. Accented letters that have case, and a combining mark, rule the filter out.
  EXPECT_TRUE(ss::full_text_applies("abc"));
  EXPECT_FALSE(ss::full_text_applies("ab"));
  EXPECT_FALSE(ss::full_text_applies("\u00c9cole"));
  EXPECT_FALSE(ss::full_text_applies("ab\u0307c"));
  EXPECT_TRUE(ss::full_text_applies("\u65e5\u672c\u8a9e"));  // no case
}

class Search : public DbFixture {
 protected:
  // Serves as both message id and sequence number, which keeps the two unique within a test.
  int next_mid = 1;
  void message(const std::string& session, const std::string& role, const std::string& text, std::int64_t at) {
    const std::string id = fmt::format("m{}", next_mid);
    run("INSERT INTO messages (id, session_id, seq, role, text, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", id,
        session, static_cast<std::int64_t>(next_mid), role, text, at);
    ++next_mid;
  }
  // A failed search is recorded and turned into an empty page, so the checks that follow still
  // run.
  ss::SessionSearchPage search(const std::string& q, std::int64_t offset = 0, std::int64_t limit = 30) {
    auto page = ss::search_sessions(db, q, offset, limit);
    EXPECT_TRUE(page) << (page ? "" : page.error().message);
    return page ? *page : ss::SessionSearchPage{};
  }
};

TEST_F(Search, FindsMessagesInEitherCaseWithUpToTwoNewestMatches) {
  add_session("s1", "Plain", "agent", 10);
  message("s1", "user", "Hello World", 1);
  message("s1", "assistant", "the world turns", 2);
  message("s1", "assistant", "world three", 3);
  // Tool messages are not searched, so the count below is three of the four. Only two matches are
  // returned however many there are, newest first.
  message("s1", "tool", "world from a tool", 4);
  for (const std::string q : {"WORLD", "world", "wor"}) {
    auto page = search(q);
    ASSERT_EQ(page.hits.size(), 1u) << q;
    EXPECT_EQ(page.hits[0].message_count, 3);
    ASSERT_EQ(page.hits[0].matches.size(), 2u);
    EXPECT_EQ(page.hits[0].matches[0].snippet, "world three");
    EXPECT_FALSE(page.hits[0].metadata_match);
  }
  EXPECT_TRUE(search("   ").hits.empty());
  EXPECT_FALSE(search("   ").next_offset);
}

TEST_F(Search, TitleOnlyMatchesAndQuotesAndAccents) {
  add_session("s1", "Quarterly \"plan\"", "agent", 10);
  add_session("s2", "Other", "agent", 20);
  message("s2", "user", "\u00c9COLE d'\u00e9t\u00e9", 1);
  // The quotes are part of the text to find and must not act as query syntax. The hit comes from
  // the title alone, so it has no messages to count or show.
  auto titled = search("\"plan\"");
  ASSERT_EQ(titled.hits.size(), 1u);
  EXPECT_TRUE(titled.hits[0].metadata_match);
  EXPECT_EQ(titled.hits[0].message_count, 0);
  EXPECT_TRUE(titled.hits[0].matches.empty());
  EXPECT_EQ(search("\u00e9cole").hits.size(), 1u);
  // Two characters are too few for the full-text filter, so this must be found without it; the
  // apostrophe must also not break the SQL.
  EXPECT_EQ(search("d'").hits.size(), 1u);
  // A session marked deleted keeps its rows but no longer appears in results.
  run("UPDATE sessions SET deleted_at = 1 WHERE id = 's2'");
  EXPECT_TRUE(search("\u00e9cole").hits.empty());
}

TEST_F(Search, NulInTheQueryIsMatchedAsText) {
  add_session("s1", "Plain", "agent", 10);
  // The explicit length is needed, since building a string from the bare literal would stop at the
  // NUL.
  message("s1", "user", std::string("before\0after", 12), 1);
  message("s1", "user", "before after", 2);
  auto page = search(std::string("re\0af", 5));
  ASSERT_EQ(page.hits.size(), 1u);
  // Had the query been cut at the NUL, it would be "re" and match both messages. A count of one
  // shows that the whole query was compared.
  EXPECT_EQ(page.hits[0].message_count, 1);
  EXPECT_FALSE(ss::full_text_applies(std::string("abc\0", 4)));
}

TEST_F(Search, PagesByUpdateTime) {
  // 31 sessions are one more than a page of 30. The loop index is the update time, so s130 is the
  // newest and comes first, and s100 is left for the second page.
  for (int i = 0; i < 31; ++i) {
    const std::string id = fmt::format("s{}", 100 + i);
    add_session(id, "needle", "agent", i);
  }
  auto first = search("needle");
  EXPECT_EQ(first.hits.size(), 30u);
  EXPECT_EQ(first.next_offset, 30);
  EXPECT_EQ(first.hits[0].session.id, "s130");
  auto second = search("needle", 30);
  EXPECT_EQ(second.hits.size(), 1u);
  EXPECT_FALSE(second.next_offset);
  // A negative offset is taken as 0 and a limit of 0 as 1, so one hit comes back instead of an
  // error or an empty page.
  EXPECT_EQ(search("needle", -5, 0).hits.size(), 1u);
  EXPECT_EQ(search("needle", 0, 1000).hits.size(), 31u);
  auto json = ss::serialize_search_page(second);
  // Absent values are written as null members, so a reader can rely on the keys being there.
  EXPECT_TRUE(json["nextOffset"].is_null());
  EXPECT_EQ(json["hits"][0]["session"]["id"], "s100");
  EXPECT_TRUE(json["hits"][0]["projectName"].is_null());
}

TEST_F(Search, ContainsFunctionRefusesWrongTypes) {
  ASSERT_TRUE(ss::register_search_function(db));
  auto one = [&](const std::string& sql) {
    return db.query_row(host::db::migrations::StepSql::of(sql), [](const db::Row& r) { return r.int64(0); });
  };
  EXPECT_EQ(*one("SELECT kiv_search_contains('ABC', 'b')"), 1);
  // A NULL text is treated as empty: it contains the empty query and nothing else.
  EXPECT_EQ(*one("SELECT kiv_search_contains(NULL, '')"), 1);
  EXPECT_EQ(*one("SELECT kiv_search_contains(NULL, 'x')"), 0);
  // A number as text or a NULL query makes the statement fail instead of answering 0, so misuse
  // does not look like "no match".
  EXPECT_FALSE(one("SELECT kiv_search_contains(5, 'x')"));
  EXPECT_FALSE(one("SELECT kiv_search_contains('x', NULL)"));
}

}  // namespace
}  // namespace host::test
