/*
 * Checks how token usage is merged and stored per turn, how turns are grouped into calendar
 * buckets, and two smaller validators, for model system records and for the source part of an
 * import id. A usage report is tied to an operation id: merging keeps one report per operation and
 * adds up the different operations, and record_turn_usage applies that to the turn's row. The
 * history tests insert finished turns directly and set the process time zone, since buckets follow
 * local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "stores/db/database.hpp"
#include "core/records/messages.hpp"
#include "domain/sessions/import.hpp"
#include "domain/sessions/model_system.hpp"
#include "domain/sessions/usage.hpp"
#include "domain/sessions/usage_history.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"

namespace host::sessions {
namespace {

using Json = nlohmann::json;

// Splits the total into 5 output tokens and the rest as input, so op("a", 15) reports 10 and 5.
// Without a status or cost the keys are left out entirely, which merging treats as an unknown
// cost.
Json op(const std::string& id, std::int64_t total, const char* status = nullptr, bool cost = false) {
  Json o{{"operationId", id}, {"inputTokens", total - 5}, {"outputTokens", 5}, {"totalTokens", total}};
  if (status) o["costStatus"] = status;
  if (cost) o["cost"] = {{"input", 1}, {"output", 1}, {"cacheRead", 0}, {"cacheWrite", 0}, {"total", 2}};
  return o;
}

TEST(UsageMerge, OneReportPerOperationTheLargerOrBetterCostedWins) {
  struct Case {
    const char* name;
    Json first, second;
    std::int64_t total;
    std::string status;
  };
  // For the same operation the larger total wins, and on a tie an estimate can't push out a
  // reported cost. Different operations add up, 15 + 10 = 25, and the weaker cost status applies
  // to the sum: one estimate makes it "estimated", one missing cost makes it "unknown".
  const Case cases[] = {
      {"larger total replaces", op("a", 15, "reported", true), op("a", 20, "reported", true), 20, "reported"},
      {"smaller total stays out", op("a", 15, "reported", true), op("a", 12, "reported", true), 15, "reported"},
      {"estimated does not replace a known cost", op("a", 15, "reported", true), op("a", 15, "estimated", true), 15,
       "reported"},
      {"two operations add up", op("a", 15, "reported", true), op("b", 10, "estimated", true), 25, "estimated"},
      {"a cost missing makes it unknown", op("a", 15, "reported", true), op("b", 10), 25, "unknown"},
  };
  for (const auto& c : cases) {
    Json merged = usage::merge_operation_usage(c.first, c.second);
    EXPECT_EQ(merged["totalTokens"], c.total) << c.name;
    EXPECT_EQ(merged["costStatus"], c.status) << c.name;
    EXPECT_EQ(merged["aggregation"], "aggregate") << c.name;
    // A sum over partly unknown costs would be too low, so the cost is left out altogether.
    EXPECT_EQ(merged.contains("cost"), c.status != "unknown") << c.name;
    // No report gave reasoning tokens, so the merged result must not invent a zero for them.
    EXPECT_FALSE(merged.contains("reasoningTokens")) << c.name;
  }
}

TEST(UsageMerge, UnattributedStoredTokensStayAndMakeTheCostUnknown) {
  // The stored 100 tokens carry no operation id. They stay in the sum, 100 + 10 = 110, but aren't
  // listed as an operation, and as their cost can't be known the total's cost is unknown too.
  Json merged = usage::merge_operation_usage(Json{{"inputTokens", 100}}, Json{{"operationId", "a"}, {"inputTokens", 10},
                                                                             {"outputTokens", 0}, {"totalTokens", 10}});
  EXPECT_EQ(merged["inputTokens"], 110);
  EXPECT_EQ(merged["costStatus"], "unknown");
  ASSERT_EQ(merged["operations"].size(), 1u);
}

TEST(UsageRecord, ReportsAreCheckedThenMergedIntoTheTurn) {
  test::TempDir dir;
  auto db = *db::repositories::open_database(dir.path() + "/kiv.sqlite", startup_services::owner_open_options());
  ASSERT_TRUE(db.execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s', 't', 0, 0)"));
  ASSERT_TRUE(db.execute("INSERT INTO turns (id, session_id, status, started_at) VALUES ('t', 's', 'running', 0)"));
  // The last case shows that a null count is refused like a negative one; an optional count has to
  // be absent instead.
  const std::pair<Json, std::string> refused[] = {
      {Json{{"operations", Json::array()}}, "usage requires a physical operation identity"},
      {Json{{"operationId", ""}, {"inputTokens", 1}, {"outputTokens", 1}, {"totalTokens", 2}}, "usage operationId required"},
      {Json{{"operationId", "a"}, {"inputTokens", -1}, {"outputTokens", 1}, {"totalTokens", 2}}, "invalid usage token count"},
      {Json{{"operationId", "a"}, {"inputTokens", 1}, {"outputTokens", 1}, {"totalTokens", 2}, {"cacheReadTokens", nullptr}},
       "invalid usage token count"},
  };
  for (const auto& [report, text] : refused) {
    auto r = usage::record_turn_usage(db, "s", "t", report);
    ASSERT_FALSE(r) << report.dump();
    EXPECT_EQ(r.error().message, text);
  }
  // An unknown turn gives false, not an error, and nothing is stored.
  EXPECT_EQ(*usage::record_turn_usage(db, "s", "other", op("a", 15)), false);
  ASSERT_EQ(*usage::record_turn_usage(db, "s", "t", op("a", 15, "reported", true)), true);
  auto stored = *db.query_row("SELECT usage_json, input_tokens FROM turns WHERE id = 't'",
                              [](const db::Row& r) { return std::pair(r.text(0), r.int64(1)); });
  // A first report is stored as it came; the aggregate form appears only on merging.
  EXPECT_FALSE(Json::parse(stored.first).contains("aggregation"));
  EXPECT_EQ(stored.second, 10);
  // Operation b adds 10 - 5 = 5 input tokens to the 10 already stored, giving 15 in the column.
  ASSERT_TRUE(usage::record_turn_usage(db, "s", "t", op("b", 10)));
  EXPECT_EQ(*db.query_row("SELECT input_tokens FROM turns WHERE id = 't'", [](const db::Row& r) { return r.int64(0); }),
            15);
}

// The time zone belongs to the whole process, so it is saved before and put back after each test;
// otherwise tests run later would see the last zone set here.
class UsageHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Keeps "not set" apart from "set to an empty value", because TearDown must unset the variable
    // in the first case.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    db = *db::repositories::open_database(dir.path() + "/kiv.sqlite", startup_services::owner_open_options());
    ASSERT_TRUE(db.execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s', 't', 0, 0)"));
  }
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }
  // tzset has to follow setenv, so that the C library takes up the new zone for local time.
  void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Each turn has 100 input and 50 output tokens. started_at is 0, far outside the ranges asked
  // for, so a turn can be counted only by its end time.
  void turn(const std::string& id, std::int64_t ended, const char* status = "completed", const char* usage = nullptr) {
    ASSERT_TRUE(db.execute(
        "INSERT INTO turns (id, session_id, status, input_tokens, output_tokens, usage_json, started_at, ended_at) "
        "VALUES (?1, 's', ?2, 100, 50, ?3, 0, ?4)",
        id, status, usage ? std::optional<std::string>(usage) : std::nullopt, ended));
  }
  test::TempDir dir;
  db::DbConnection db;
  std::optional<std::string> saved_;
};

constexpr std::int64_t kJan1 = 1704067200000;  // 2024-01-01T00:00:00Z
constexpr std::int64_t kHour = 3600000;

TEST_F(UsageHistory, TurnsFallIntoLocalDays) {
  zone("UTC");
  // Ends at 23:30 UTC on the first day, while t2 ends at 00:30 on the second, an hour later but in
  // another bucket.
  turn("t1", kJan1 + 23 * kHour + kHour / 2, "completed", R"({"cacheReadTokens":20,"cacheWriteTokens":5,"reasoningTokens":30})");
  turn("t2", kJan1 + 24 * kHour + kHour / 2, "completed", R"({"cacheReadTokens":10,"cacheWriteTokens":-3,"reasoningTokens":2.5})");
  // Still running, so it is left out even though its end time is in range; the turn count below is
  // 2.
  turn("t3", kJan1 + 2 * kHour, "running");
  Json h = *get_usage_history(db, std::string("day"), kJan1 + 3 * 24 * kHour, kJan1);  // swapped
  EXPECT_EQ(h["rangeStart"], kJan1);
  // Both ends of the range count: 1 to 4 January, with empty days included.
  ASSERT_EQ(h["items"].size(), 4u);
  EXPECT_EQ(h["items"][0]["date"], "2024-01-01");
  // 100 + 50 + 20 + 5. The 30 reasoning tokens are reported separately and not added.
  EXPECT_EQ(h["items"][0]["totalTokens"], 175);
  EXPECT_EQ(h["items"][0]["timestamp"], kJan1 + 23 * kHour + kHour / 2);
  // A negative integer is passed through as it is, while the fractional 2.5 counts as 0.
  EXPECT_EQ(h["items"][1]["cacheWriteTokens"], -3);
  EXPECT_EQ(h["items"][1]["reasoningTokens"], 0);
  // A day without turns carries its own start as timestamp; the first day carries the end of its
  // turn.
  EXPECT_EQ(h["items"][2]["timestamp"], kJan1 + 2 * 24 * kHour);
  EXPECT_EQ(h["totals"]["turnCount"], 2);

  // Two hours east, the first turn ends on the second day.
  zone("EET-2");
  // In this notation a minus sign means east of UTC. The turns now end at 01:30 and 02:30 on 2
  // January, so both fall into the second bucket.
  Json east = *get_usage_history(db, std::string("day"), kJan1, kJan1 + 3 * 24 * kHour);
  EXPECT_EQ(east["items"][1]["turnCount"], 2);
}

TEST_F(UsageHistory, BucketKindsAndDefaults) {
  zone("UTC");
  struct Case {
    std::optional<std::string> bucket;
    std::string kind;
    std::size_t items;
    std::string first;
  };
  // 2024-01-01 is a Monday; 2023-12-31 a Sunday of ISO week 2023-W52.
  const Case cases[] = {
      {std::string("week"), "week", 3, "2023-W52"},
      {std::string("Week"), "day", 15, "2023-12-31"},
      {std::string("month"), "month", 2, "2023-12"},
      {std::nullopt, "day", 15, "2023-12-31"},
  };
  for (const auto& c : cases) {
    Json h = *get_usage_history(db, c.bucket, kJan1 - 24 * kHour, kJan1 + 13 * 24 * kHour);
    EXPECT_EQ(h["bucket"], c.kind);
    EXPECT_EQ(h["items"].size(), c.items) << c.kind;
    EXPECT_EQ(h["items"][0]["date"], c.first) << c.kind;
  }
  // A negative start counts as not given. The default span is 371 days of 86400000 ms, and since
  // both ends count, that makes 372 daily items.
  Json defaults = *get_usage_history(db, std::nullopt, -5, std::nullopt);
  EXPECT_EQ(defaults["rangeEnd"].get<std::int64_t>() - defaults["rangeStart"].get<std::int64_t>(), 32054400000);
  EXPECT_EQ(defaults["items"].size(), 372u);
}

TEST(ModelSystem, RecordFormIsChecked) {
  auto message = [](Json record, std::string_view role = "system", std::string_view content = {}) {
    records::UiMessage m;
    m.id = std::string("m");
    m.role = std::string(role);
    m.content = std::string(content);
    m.modelSystem = std::move(record);
    return m;
  };
  // The inner message is stored as a JSON string within the record. Keys in extra replace those of
  // the valid base, so each case departs from it in one point.
  auto system = [](Json extra) {
    Json m{{"role", "system"}, {"content", "prompt"}, {"timestamp", 5}};
    m.update(extra);
    return Json{{"version", 1}, {"messageJson", m.dump()}};
  };
  struct Case {
    const char* name;
    records::UiMessage m;
    bool ok;
  };
  // 1.0 compares equal to 1 in JSON, so this case makes sure the check looks at the integer type
  // and not just at the value.
  Json fraction = system(Json::object());
  fraction["version"] = 1.0;
  Json empty_anchor = system(Json::object());
  empty_anchor["beforeMessageId"] = "";
  // The content belongs in messageJson, so text in the message itself is refused. The timestamp
  // may be 0 to 8.64e15, the largest time a JavaScript Date can hold; one more is refused. A
  // section may be null but not a number, and a removed tool needs a non-empty name.
  const Case cases[] = {
      {"plain", message(system(Json::object())), true},
      {"assistant role", message(system(Json::object()), "assistant"), false},
      {"content", message(system(Json::object()), "system", "x"), false},
      {"version fraction", message(fraction), false},
      {"empty anchor", message(empty_anchor), false},
      {"not json", message(Json{{"version", 1}, {"messageJson", "{"}}), false},
      {"largest timestamp", message(system({{"timestamp", 8.64e15}})), true},
      {"timestamp past range", message(system({{"timestamp", 8640000000000001LL}})), false},
      {"negative timestamp", message(system({{"timestamp", -1}})), false},
      {"null sections", message(system({{"sections", {{"a", nullptr}}}})), true},
      {"number section", message(system({{"sections", {{"a", 1}}}})), false},
      {"tool without description", message(system({{"toolsAdded", {{{"name", "t"}, {"parameters", Json::object()}}}}})), false},
      {"removed by name", message(system({{"toolsRemoved", {{{"name", "t"}}}}})), true},
      {"removed without name", message(system({{"toolsRemoved", {{{"name", ""}}}}})), false},
  };
  for (const auto& c : cases) {
    auto st = usage::parse_model_system_record(c.m);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      // Every failure gives the same message, so the case name is the only clue to which rule was
      // broken.
      EXPECT_EQ(st.error().message, "Invalid model system record") << c.name;
    }
  }
}

TEST(ImportSource, ReadFromTheId) {
  // The first id must match the longer source name and not stop at the shorter one it begins with.
  // An unknown name after "import-" gives "external", and an id without that prefix has no source.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"import-qoderwork-cn-42", "qoderwork-cn"}, {"import-qoderwork-1", "qoderwork"}, {"import-foo-1", "external"},
      {"import-kiv", "external"},                 {"abc", std::nullopt},            {"import-claude-code-x", "claude-code"},
  };
  for (const auto& [id, source] : cases) EXPECT_EQ(import_source(id), source) << id;
}

}  // namespace
}  // namespace host::sessions
