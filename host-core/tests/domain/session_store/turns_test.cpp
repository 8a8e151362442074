/*
 * Runs begin_turn and finish_turn against a store and reads the rows back with SQL, so a test sees
 * what was recorded as well as what was returned. Every test starts with the session "s"; begin
 * opens a turn in it and end closes that turn. A session holds one running turn at a time, so a
 * test has to end its turn before it opens the next. The first end settles the status, and a later
 * one can at most update the usage.
 */
#include "fixture.hpp"
#include "core/records/json_writer.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "domain/sessions/turns.hpp"
#include "stores/transcripts/inflight.hpp"

namespace host::sessions::test {
namespace {

using nlohmann::json;

class Turns : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_session("s");
    evict_transcript_index("s");
  }
  std::string begin() {
    auto t = begin_turn(conn, "s", std::nullopt, std::nullopt);
    EXPECT_TRUE(t) << t.error().message;
    return t ? *t : "";
  }
  // Expects only that the call itself worked. A refused end is still a successful result with ok
  // set to false, so a test that cares must check ok.
  TurnEndResult end(FinishTurnInput in) {
    auto r = finish_turn(ctx, in);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : TurnEndResult{};
  }
  // In SQL, joining with NULL makes the whole string NULL, so the two nullable columns become "-"
  // first. A turn ended with code E1 and no usage reads "completed|E1|0|0|-".
  std::string row(const std::string& turn) {
    return text("SELECT status || '|' || IFNULL(error_code, '-') || '|' || input_tokens || '|' || output_tokens || "
                "'|' || IFNULL(usage_json, '-') FROM turns WHERE id = '" + turn + "'");
  }
};

TEST_F(Turns, OneRunningTurnPerSession) {
  const std::string first = begin();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(begin_turn(conn, "s", "p", "m").error().message, "AGENT_BUSY");
  EXPECT_EQ(begin_turn(conn, "nope", std::nullopt, std::nullopt).error().message, "session not found: nope");
  // The one row is the first turn: neither refused call may leave a row behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM turns"), 1);
  EXPECT_EQ(text("SELECT status FROM turn_state_revisions WHERE turn_id = '" + first + "'"), "running");
  EXPECT_TRUE(end({.turn_id = first, .status = "completed"}).ok);
  EXPECT_FALSE(begin().empty());
}

TEST_F(Turns, EndNormalisesStatusAndNotifiesOnce) {
  struct Case {
    std::string given, stored;
    bool notifies;
  };
  // Only the exact lower-case words "error" and "aborted" are kept; "stopped", "Error" and the
  // empty string become "completed". Of these, only an aborted turn gives no notification.
  const Case cases[] = {{"completed", "completed", true}, {"error", "error", true},   {"aborted", "aborted", false},
                        {"stopped", "completed", true},   {"Error", "completed", true}, {"", "completed", true}};
  for (const auto& c : cases) {
    const std::string turn = begin();
    auto first = end({.turn_id = turn, .status = c.given, .error_code = "E1"});
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.notification.has_value(), c.notifies) << c.given;
    if (first.notification) {
      EXPECT_EQ((*first.notification)["kind"], c.stored == "error" ? "task.failed" : "task.completed");
      EXPECT_EQ((*first.notification)["turnId"], turn);
      EXPECT_EQ((*first.notification)["errorCode"], "E1");
    }
    EXPECT_EQ(row(turn), c.stored + "|E1|0|0|-");
    const auto ended_at = scalar("SELECT ended_at FROM turns WHERE id = '" + turn + "'");
    // Passes a status that differs from most of the stored ones, so an overwrite would show in the
    // row.
    auto second = end({.turn_id = turn, .status = "error"});
    EXPECT_FALSE(second.ok);
    EXPECT_FALSE(second.notification);
    EXPECT_EQ(row(turn), c.stored + "|E1|0|0|-");
    EXPECT_EQ(scalar("SELECT ended_at FROM turns WHERE id = '" + turn + "'"), ended_at);
    // One revision comes from the start and one from the first end; the repeat adds none.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM turn_state_revisions WHERE turn_id = '" + turn + "'"), 2);
  }
  EXPECT_FALSE(end({.turn_id = "unknown", .status = "completed"}).ok);
}

TEST_F(Turns, WithoutNotificationTheEndIsStillRecorded) {
  const std::string turn = begin();
  exec("INSERT INTO turn_change_sets (turn_id, session_id, created_at) VALUES ('" + turn + "', 's', 0)");
  auto r = end({.turn_id = turn, .status = "completed", .create_notification = false});
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.notification);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM turn_state_revisions WHERE turn_id = '" + turn + "'"), 2);
  EXPECT_EQ(scalar("SELECT finalized_at IS NOT NULL FROM turn_change_sets"), 1);
}

TEST_F(Turns, UsageTotalsTakeOnlyWholeNumbers) {
  struct Case {
    json usage;
    std::string totals;
  };
  // 12.5 is not whole and counts as 0, while -3 is whole and stays. 18446744073709551615 is 2^64 -
  // 1, too large for a signed 64-bit column, and "7" is text, so both count as 0.
  const Case cases[] = {
      {json{{"inputTokens", 10}, {"outputTokens", 4}}, "10|4"},
      {json{{"inputTokens", 12.5}, {"outputTokens", -3}}, "0|-3"},
      {json{{"inputTokens", 18446744073709551615ull}, {"outputTokens", "7"}}, "0|0"},
  };
  for (const auto& c : cases) {
    const std::string turn = begin();
    end({.turn_id = turn, .status = "completed", .usage = c.usage});
    EXPECT_EQ(text("SELECT input_tokens || '|' || output_tokens FROM turns WHERE id = '" + turn + "'"), c.totals);
    EXPECT_EQ(json::parse(text("SELECT usage_json FROM turns WHERE id = '" + turn + "'")), c.usage);
  }
}

TEST_F(Turns, LateReportsWithOperationsStillCount) {
  const std::string turn = begin();
  end({.turn_id = turn, .status = "completed", .usage = json{{"inputTokens", 5}, {"outputTokens", 1}}});
  end({.turn_id = turn, .status = "completed", .usage = json{{"inputTokens", 9}}});
  EXPECT_EQ(row(turn), R"(completed|-|5|1|{"inputTokens":5,"outputTokens":1})");
  // The member "operations" is what lets a late report in, even with an empty array; the report of
  // 9 above had none and was dropped. The input total goes from 5 to 20, but the "error" status is
  // ignored.
  const json late{{"operations", json::array()}, {"inputTokens", 20}};
  end({.turn_id = turn, .status = "error", .usage = late});
  // A report without an output total keeps the stored one.
  EXPECT_EQ(row(turn), "completed|-|20|1|" + records::to_json_text(late));
}

TEST_F(Turns, UnreadableStoredUsageDoesNotKeepTheTurnRunning) {
  const std::string turn = begin();
  exec("UPDATE turns SET usage_json = '{not json' WHERE id = '" + turn + "'");
  EXPECT_TRUE(end({.turn_id = turn, .status = "completed"}).ok);
  EXPECT_EQ(text("SELECT status FROM turns WHERE id = '" + turn + "'"), "completed");
}

TEST_F(Turns, StaleCheckpointGoesUnlessTheTurnWasAborted) {
  // ASSERT_TRUE returns from this lambda only, so after a failed save the test still runs on.
  auto checkpoint = [&](const std::string& message_id) {
    records::InflightRecord r;
    r.schema = 1;
    r.sessionId = "s";
    r.savedAt = "2024-01-01T00:00:00.000Z";
    r.message = text_entry(message_id, "partial", "assistant");
    ASSERT_TRUE(transcripts::save_inflight_checkpoint(dir.path(), "s", r));
  };
  auto has_checkpoint = [&] { return *transcripts::load_inflight_checkpoint(dir.path(), "s") != std::nullopt; };
  records::UiMessage done;
  done.id = "a1";
  done.role = "assistant";
  done.content = "final";
  done.createdAt = "2024-01-01T00:00:00.000Z";
  // Puts a1 in the transcript, which makes a checkpoint for a1 out of date.
  ASSERT_TRUE(append_message(ctx, "s", done, std::nullopt));

  checkpoint("a1");
  end({.turn_id = begin(), .status = "aborted"});
  EXPECT_TRUE(has_checkpoint());
  // No stored message has this id, so nothing replaces the partial text and it has to survive a
  // completed turn.
  checkpoint("not-indexed");
  end({.turn_id = begin(), .status = "completed"});
  EXPECT_TRUE(has_checkpoint());
  checkpoint("a1");
  end({.turn_id = begin(), .status = "completed"});
  EXPECT_FALSE(has_checkpoint());
}

}  // namespace
}  // namespace host::sessions::test
