/*
 * Follows skill suggestions from ingest to removal, against a real database and a fixed clock. An
 * ingest is validated as a whole, recorded under its attempt id, and its candidates then compete
 * for one open suggestion per skill. A suggestion goes from pending through starting and evolving
 * to evolved, or ends as dismissed, expired or invalidated. Claim, bind and write must come in
 * that order, and a step whose guard fails returns an empty value or the unchanged row.
 * Maintenance and recovery settle what was left behind by time, deleted sessions or a crash.
 */
#include <gtest/gtest.h>

#include "stores/db/database.hpp"
#include "domain/skill_evolution/store.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"

namespace host::test {
namespace {

namespace se = skill_evolution;
using records::SuggestionAction;
using records::SuggestionCandidate;

// Passed in as the current time, so expiry can be compared exactly. Both constants are in
// milliseconds.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// The defaults form a valid candidate, with a confidence inside 0.6-1, so a test spells out only
// what it varies.
SuggestionCandidate candidate(std::string name, double confidence = 0.8,
                              SuggestionAction action = SuggestionAction::create) {
  return {std::move(name), action, "do x", std::nullopt, confidence};
}

class SkillEvolution : public ::testing::Test {
 protected:
  // Declared before db, so the connection is destroyed before the directory object that holds its
  // file.
  TempDir tmp;
  db::DbConnection db;
  void SetUp() override {
    auto opened = db::repositories::open_database(tmp / "kiv.sqlite", startup_services::owner_open_options());
    ASSERT_TRUE(opened) << opened.error().chain();
    db = std::move(*opened);
    // The ingest helper below uses session "s" by default, so it has to exist first.
    live_session("s");
  }
  void live_session(const std::string& id) {
    ASSERT_TRUE(db.execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, 't', 0, 0)", id));
  }
  // Leaves out the review score and request ids. A test that expects a failure or needs those
  // fields calls se::ingest directly.
  records::SkillEvolutionIngestResult ingest(const std::string& attempt, const std::vector<SuggestionCandidate>& cands,
                                            std::int64_t now = kNow, const std::string& session = "s") {
    auto r = se::ingest(db, session, attempt, std::nullopt, {}, cands, now);
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : records::SkillEvolutionIngestResult{};
  }
  // Reads a single row, so name and status together should pick out one suggestion, or rows that
  // agree in what the test checks. If nothing matches, the test is marked failed and a blank
  // suggestion comes back.
  se::SkillEvolutionSuggestion by_name(const std::string& name, const std::string& status = "pending") {
    auto id = db.query_row("SELECT id FROM skill_evolution_suggestions WHERE skill_name = ?1 AND status = ?2",
                           [](const db::Row& r) { return r.text(0); }, name, status);
    EXPECT_TRUE(id) << name << " " << status;
    auto s = se::get_suggestion(db, id ? *id : "");
    return s && *s ? **s : se::SkillEvolutionSuggestion{};
  }
  std::string reason_of(const std::string& name, const std::string& status) {
    return by_name(name, status).reason.value_or("");
  }
};

TEST_F(SkillEvolution, IngestValidatesBeforeWritingAnything) {
  struct Case {
    SuggestionCandidate c;
    std::string message;
  };
  // Names are trimmed before their length is checked, so two spaces count as empty. The summary
  // with a NUL is built with an explicit length of 3; without it the string would end after "a"
  // and be valid. NaN needs its own row because every ordered comparison with it is false, so a
  // plain test for too low or too high would let it through.
  const std::vector<Case> cases = {
      {candidate(std::string(65, 'a')), "skillName must be 1-64 characters"},
      {candidate("  "), "skillName must be 1-64 characters"},
      {candidate("-a"), "skillName is not a lowercase hyphen name"},
      {candidate("a--b"), "skillName is not a lowercase hyphen name"},
      {candidate("My-skill"), "skillName is not a lowercase hyphen name"},
      {candidate("caf\xc3\xa9"), "skillName is not a lowercase hyphen name"},
      {candidate("a-"), "skillName must not end with a hyphen"},
      {{"a", SuggestionAction::create, " ", std::nullopt, 0.8}, "summary is empty or too long"},
      {{"a", SuggestionAction::create, std::string(4001, 's'), std::nullopt, 0.8}, "summary is empty or too long"},
      {{"a", SuggestionAction::create, std::string("a\0b", 3), std::nullopt, 0.8}, "summary is empty or too long"},
      {{"a", SuggestionAction::create, "x", std::string(8001, 'r'), 0.8}, "rationale is too long"},
      {candidate("a", 0.59999), "confidence is outside 0.6-1"},
      {candidate("a", 1.00001), "confidence is outside 0.6-1"},
      {candidate("a", std::nan("")), "confidence is outside 0.6-1"},
  };
  for (const auto& c : cases) {
    // Each bad candidate follows a good one, so a refusal has to hold for the whole batch. The
    // attempt id is the same each time, which the check after the loop relies on.
    auto r = se::ingest(db, "s", "a1", std::nullopt, {}, {candidate("ok"), c.c}, kNow);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, "SKILL_EVOLUTION_INVALID: " + c.message);
  }
  EXPECT_EQ(se::ingest(db, " ", "a1", std::nullopt, {}, {}, kNow).error().message,
            "SKILL_EVOLUTION_INVALID: sourceSessionId and attemptId are required");
  EXPECT_EQ(se::ingest(db, "s", "a1", std::nullopt, {""}, {}, kNow).error().message,
            "SKILL_EVOLUTION_INVALID: sourceRequestIds is malformed");
  // Each of the 101 copies is valid by itself, so only their number can be the reason.
  EXPECT_EQ(se::ingest(db, "s", "a1", std::nullopt, {}, std::vector<SuggestionCandidate>(101, candidate("a")), kNow)
                .error()
                .message,
            "SKILL_EVOLUTION_INVALID: too many suggestions");
  // Nothing was recorded: the corrected attempt is not a duplicate.
  auto fixed = ingest("a1", {candidate(" a-1 ", 0.6), candidate("b", 1.0)});
  EXPECT_EQ(fixed.inserted, 2u);
  EXPECT_FALSE(fixed.duplicate);
  EXPECT_EQ(by_name("a-1").expiresAt, kNow + 7 * kDay);
  auto again = ingest("a1", {candidate("c")});
  EXPECT_TRUE(again.duplicate);
  // A duplicate attempt is not looked at again: "c" counts neither as inserted nor as skipped.
  EXPECT_EQ(again.inserted + again.skipped, 0u);
}

TEST_F(SkillEvolution, CandidatesCompeteForOneOpenSuggestionPerSkill) {
  live_session("other");
  ingest("a1", {candidate("x", 0.8)}, kNow, "other");
  // Lower confidence loses, equal confidence supersedes; two in one ingest compete too.
  auto r = ingest("a2", {candidate("x", 0.7), candidate("x", 0.8), candidate("x", 0.9)});
  EXPECT_EQ(r.inserted, 2u);
  EXPECT_EQ(r.skipped, 1u);
  // The skill is contested across sessions, so "other" is reported too, because it lost its
  // suggestion.
  EXPECT_EQ(r.changedSessionIds, (std::vector<std::string>{"other", "s"}));
  EXPECT_EQ(by_name("x").confidence, 0.9);
  // Two rows for x are expired by now, both as superseded, so it does not matter which one is
  // read.
  EXPECT_EQ(reason_of("x", "expired"), "superseded");

  // A claimed or evolving suggestion keeps its skill whatever the confidence.
  auto claimed = se::claim(db, by_name("x").id, std::string("h"), kNow);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->skillFileHash, "h");
  EXPECT_EQ(ingest("a3", {candidate("x", 1.0)}).skipped, 1u);

  // A dismissal keeps the same action away for a day, not the other action.
  ingest("a4", {candidate("y")});
  // The list holds the states the row may be in for the change to apply.
  ASSERT_TRUE(se::set_status(db, by_name("y").id, {"pending"}, "dismissed", std::nullopt, kNow).value());
  EXPECT_EQ(ingest("a5", {candidate("y")}, kNow + 1000).skipped, 1u);
  EXPECT_EQ(ingest("a6", {candidate("y", 0.8, SuggestionAction::update)}, kNow + 1000).inserted, 1u);

  // An overdue pending suggestion expires when a candidate for its skill arrives.
  ingest("a7", {candidate("z")});
  // The old suggestion ran out on day 7, so on day 8 even a confidence of 0.6 gets in against its
  // 0.8.
  auto late = ingest("a8", {candidate("z", 0.6)}, kNow + 8 * kDay);
  EXPECT_EQ(late.inserted, 1u);
  EXPECT_EQ(reason_of("z", "expired"), "expired");
}

TEST_F(SkillEvolution, OnlyTheFiveBestPendingOfASessionStay) {
  auto r = ingest("a1", {candidate("a", 0.9), candidate("b", 0.7), candidate("c", 0.8), candidate("d", 0.95),
                         candidate("e", 0.85), candidate("f", 0.75)});
  // All six count as inserted; the limit is applied afterwards and expires "b", the weakest at
  // 0.7.
  EXPECT_EQ(r.inserted, 6u);
  EXPECT_EQ(r.changedSessionIds, (std::vector<std::string>{"s"}));
  EXPECT_EQ(reason_of("b", "expired"), "pending_limit");
}

TEST_F(SkillEvolution, TransitionsFollowTheirGuards) {
  ingest("a1", {candidate("x")});
  const std::string id = by_name("x").id;
  // Binding needs a claim first. The call works but returns an empty value, since the suggestion
  // is still pending.
  EXPECT_FALSE(se::bind_session(db, id, "evo", std::nullopt, kNow).value());
  EXPECT_EQ(se::set_turn(db, id, "t", kNow).value()->evolutionTurnId, std::nullopt);  // unchanged, still there
  EXPECT_FALSE(se::release(db, id, "start_failed", kNow).value());
  // The row still says pending, yet a claim checks the expiry time itself and does not wait for
  // maintenance.
  EXPECT_FALSE(se::claim(db, id, std::nullopt, kNow + 8 * kDay).value());  // overdue
  ASSERT_TRUE(se::claim(db, id, std::nullopt, kNow).value());
  EXPECT_FALSE(se::claim(db, id, std::nullopt, kNow).value());
  auto bound = se::bind_session(db, id, "evo", std::string("t1"), kNow).value();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->status, "evolving");
  EXPECT_EQ(bound->evolutionTurnId, "t1");
  EXPECT_EQ(se::record_write(db, id, "h1", kNow).value()->status, "evolved");
  // A write is also accepted once the status is evolved, and the newer hash replaces the older
  // one.
  EXPECT_EQ(se::record_write(db, id, "h2", kNow).value()->writtenFileHash, "h2");
  EXPECT_EQ(se::set_turn(db, id, "t2", kNow).value()->evolutionTurnId, "t2");
  // Found through the session it was bound to, "evo", and not through its source session "s".
  EXPECT_EQ(se::list_for_session(db, "evo").value()->id, id);
  auto invalidated = se::set_status(db, id, {"evolving", "evolved"}, "hash_invalidated", std::string("hash_changed"), kNow);
  EXPECT_EQ(invalidated.value()->reason, "hash_changed");
  EXPECT_EQ(invalidated.value()->expiresAt, kNow + 7 * kDay);

  // Another suggestion cannot take the same evolution session.
  ingest("a2", {candidate("y")});
  const std::string other = by_name("y").id;
  ASSERT_TRUE(se::claim(db, other, std::nullopt, kNow).value());
  // Checked without .value(), because here the call itself fails. "evo" stays taken by x even
  // though x has been invalidated.
  EXPECT_FALSE(se::bind_session(db, other, "evo", std::nullopt, kNow));
}

TEST_F(SkillEvolution, VisibleListKeepsClaimedOnesPastExpiry) {
  ingest("a1", {candidate("x"), candidate("y")});
  ASSERT_TRUE(se::claim(db, by_name("y").id, std::nullopt, kNow + 1).value());
  // On day 8 the pending x is past its seven days and hidden, while the claimed y still shows. An
  // unknown session adds nothing.
  auto visible = se::list_visible(db, {"s", "nobody"}, kNow + 8 * kDay);
  ASSERT_TRUE(visible);
  ASSERT_EQ(visible->size(), 1u);
  EXPECT_EQ((*visible)[0].skillName, "y");
  // Asking again with the earlier time brings x back, so the listing filters by time and does not
  // expire rows itself.
  EXPECT_EQ(se::list_visible(db, {"s"}, kNow)->size(), 2u);
  // An empty list of sessions means no suggestions, not all of them.
  EXPECT_TRUE(se::list_visible(db, {}, kNow)->empty());
}

TEST_F(SkillEvolution, MaintenanceExpiresAndCleansUp) {
  live_session("evo-live");
  live_session("gone");
  ingest("a1", {candidate("old")});
  ingest("a2", {candidate("orphan")}, kNow, "gone");
  ingest("a3", {candidate("bound")});
  ASSERT_TRUE(se::claim(db, by_name("bound").id, std::nullopt, kNow).value());
  // The claim has moved the suggestion to starting, hence the status argument. No session row
  // exists for "evo-dead", which maintenance later treats as deleted.
  ASSERT_TRUE(se::bind_session(db, by_name("bound", "starting").id, "evo-dead", std::nullopt, kNow).value());
  ASSERT_TRUE(db.execute("UPDATE sessions SET deleted_at = 1 WHERE id = 'gone'"));

  auto first = se::maintain(db, kNow + 8 * kDay);
  ASSERT_TRUE(first) << first.error().chain();
  // Session "s" had two suggestions expire, "old" and "bound", but is named once.
  EXPECT_EQ(first->expiredSessionIds, (std::vector<std::string>{"s", "gone"}));
  EXPECT_EQ(reason_of("old", "expired"), "expired");
  EXPECT_EQ(reason_of("bound", "expired"), "session_deleted");
  // Rows that have only just expired are kept for a while, so the first run removes none.
  EXPECT_EQ(first->removedSuggestions, 0u);

  // A day later the unbound finished rows go, then their attempts; a bound row stays.
  auto second = se::maintain(db, kNow + 10 * kDay);
  ASSERT_TRUE(second);
  // On day 10 the rows finished on day 8 are old enough. "old" and "orphan" go with their attempts
  // a1 and a2, while "bound" keeps its row.
  EXPECT_EQ(second->removedSuggestions, 2u);
  EXPECT_EQ(second->removedAttempts, 2u);
  EXPECT_TRUE(se::get_suggestion(db, by_name("bound", "expired").id).value());
  // The removed attempt can be sent again.
  EXPECT_FALSE(ingest("a1", {}, kNow + 10 * kDay).duplicate);
}

TEST_F(SkillEvolution, RecoverySettlesStartingSuggestions) {
  live_session("evo");
  ingest("a1", {candidate("bound"), candidate("loose"), candidate("lost")});
  for (const char* name : {"bound", "loose", "lost"}) ASSERT_TRUE(se::claim(db, by_name(name).id, std::nullopt, kNow).value());
  // A crash between claim and bind: the session id is recorded but the status is still "starting".
  ASSERT_TRUE(db.execute("UPDATE skill_evolution_suggestions SET evolution_session_id = 'evo' WHERE skill_name = 'bound'"));
  ASSERT_TRUE(db.execute("UPDATE skill_evolution_suggestions SET evolution_session_id = 'dead' WHERE skill_name = 'lost'"));
  // Each claimed row ends differently: "bound" has a live session and moves on to evolving, while
  // "loose" has no session and "lost" names one that does not exist, so both are reverted.
  auto r = se::recover(db);
  ASSERT_TRUE(r) << r.error().chain();
  // The two recorded ids are "evo" and "dead", so this first run also reports the session that no
  // longer exists.
  EXPECT_EQ(r->evolutionSessionIds.size(), 2u);
  EXPECT_EQ(r->reverted.size(), 2u);
  EXPECT_EQ(by_name("bound", "evolving").evolutionSessionId, "evo");
  EXPECT_EQ(reason_of("lost", "pending"), "start_failed");
  // The dead id is cleared on revert, which is why the second run reports only "evo".
  EXPECT_FALSE(by_name("lost", "pending").evolutionSessionId);
  EXPECT_EQ(se::recover(db)->evolutionSessionIds, (std::vector<std::string>{"evo"}));
}

TEST_F(SkillEvolution, RowsReadAsRecords) {
  // Calls se::ingest directly to set a review score and request ids. The negative score must come
  // back unchanged, and the text fields come back trimmed.
  ASSERT_TRUE(se::ingest(db, "s", "a1", -3, {"r1", "r2"}, {{"x", SuggestionAction::update, " sum ", " why ", 0.75}}, kNow));
  auto json = se::write_suggestion_json(by_name("x"));
  EXPECT_EQ(json["action"], "update");
  EXPECT_EQ(json["summary"], "sum");
  EXPECT_EQ(json["rationale"], "why");
  EXPECT_EQ(json["reviewScore"], -3);
  EXPECT_EQ(json["sourceRequestIds"], (nlohmann::json{"r1", "r2"}));
  // A missing value is written as null and its key stays, so the number of keys below does not
  // depend on which fields are set.
  EXPECT_TRUE(json["skillFileHash"].is_null());
  EXPECT_EQ(json.size(), 19u);
  ASSERT_TRUE(db.execute("UPDATE skill_evolution_suggestions SET source_request_ids_json = 'oops'"));
  // Text that is not valid JSON in this column reads as an empty list, and the rest of the row can
  // still be loaded.
  EXPECT_TRUE(by_name("x").sourceRequestIds.empty());
}

}  // namespace
}  // namespace host::test
