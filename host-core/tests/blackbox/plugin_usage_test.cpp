// plugin.usage.listTurns over finished turns seeded into the host's database.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "blackbox/described.hpp"
#include "blackbox/plugin_sessions_host.hpp"
#include "core/records/plugin_session_answers.hpp"

namespace host::test {
namespace {

// Seeds turns straight into the database, which gives exact control over status, end time and the
// stored usage text.
class PluginUsage : public PluginSessionsHost {
 protected:
  // The base class has to run first: it starts the host, and the statements below need the tables
  // of that host's database.
  void SetUp() override {
    PluginSessionsHost::SetUp();
    // u2 has an empty title and project 7, u3 is in the trash. Of the turns only t1, t2 and t3
    // are completed, ended and in a live session; t2 and t3 end at the same instant.
    sql("INSERT INTO projects (id, path, name, created_at, last_opened_at) VALUES (7, '/p', 'p', 1, 1);"
        "INSERT INTO sessions (id, title, project_id, deleted_at, created_at, updated_at) VALUES "
        "('u1', 'One', NULL, NULL, 1, 1), ('u2', '', 7, NULL, 1, 1), ('u3', 'Gone', NULL, 5, 1, 1);"
        "INSERT INTO turns (id, session_id, status, provider_id, model_id, input_tokens, output_tokens, usage_json, "
        "started_at, ended_at) VALUES "
        "('t1', 'u1', 'completed', 'p', 'm', 10, 20, "
        "'{\\\"cacheReadTokens\\\":3,\\\"cacheWriteTokens\\\":4,\\\"reasoningTokens\\\":5}', 900, 1000),"
        "('t3', 'u2', 'completed', NULL, NULL, 0, 0, 'not json', 1900, 2000),"
        "('t2', 'u2', 'completed', NULL, NULL, 1, 2, "
        "'{\\\"cacheReadTokens\\\":1.5,\\\"cacheWriteTokens\\\":99999999999999999999,\\\"reasoningTokens\\\":-2}', "
        "1900, 2000),"
        "('t4', 'u1', 'running', NULL, NULL, 0, 0, NULL, 1000, NULL),"
        "('t5', 'u1', 'failed', NULL, NULL, 0, 0, NULL, 1000, 1500),"
        "('t6', 'u1', 'completed', NULL, NULL, 0, 0, NULL, 1000, NULL),"
        "('t7', 'u3', 'completed', NULL, NULL, 0, 0, NULL, 1000, 1200)");
  }
  json turns(json params) {
    params["pluginId"] = "demo-a";
    return result("plugin.usage.listTurns", params);
  }
  static std::string ids(const json& page) {
    std::string out;
    for (const auto& t : page["turns"]) out += t["turnId"].get<std::string>() + ",";
    return out;
  }
};

TEST_F(PluginUsage, PagesReadBackThroughTheirRecord) {
  // A full page carries a cursor; the last one has null.
  expect_described<records::PluginUsagePage>(turns({{"fromMs", 0}, {"toMs", 3000}, {"limit", 1}}));
  expect_described<records::PluginUsagePage>(turns({{"fromMs", 0}, {"toMs", 3000}}));
}

TEST_F(PluginUsage, ListsCompletedTurnsOfLiveSessionsInKeysetPages) {
  const json window = {{"fromMs", 0}, {"toMs", 3000}};
  json all = turns(window);
  // Turns are ordered by end time and then by id: t3 was inserted before t2 and both end at 2000,
  // yet t2 comes first.
  EXPECT_EQ(ids(all), "t1,t2,t3,");
  EXPECT_EQ(all["nextCursor"], nullptr);
  EXPECT_EQ(all["turns"][0], json({{"turnId", "t1"},
                                   {"sessionId", "u1"},
                                   {"sessionTitle", "One"},
                                   {"projectId", nullptr},
                                   {"providerId", "p"},
                                   {"modelId", "m"},
                                   {"startedAt", 900},
                                   {"endedAt", 1000},
                                   {"inputTokens", 10},
                                   {"outputTokens", 20},
                                   {"cacheReadTokens", 3},
                                   {"cacheWriteTokens", 4},
                                   {"reasoningTokens", 5}}));
  const json& t2 = all["turns"][1];
  // An empty session title is reported as null.
  EXPECT_EQ(t2["sessionTitle"], nullptr);
  EXPECT_EQ(t2["projectId"], 7);
  // A fraction and a number too large for 64 bits both count as 0, while the negative whole number
  // is passed on unchanged.
  EXPECT_EQ(json({t2["cacheReadTokens"], t2["cacheWriteTokens"], t2["reasoningTokens"]}), json({0, 0, -2}));
  // Usage text that is not JSON at all also reads as 0 and does not spoil the page.
  EXPECT_EQ(all["turns"][2]["cacheReadTokens"], 0);

  json p = window;
  // Exactly as many turns as the limit must not announce a further, empty page.
  p["limit"] = 3;
  EXPECT_EQ(turns(p)["nextCursor"], nullptr);
  p["limit"] = 2;  // the page boundary falls between the two turns that end together
  json first = turns(p);
  EXPECT_EQ(ids(first), "t1,t2,");
  // The cursor holds the end time together with the turn id. With the time alone, t3 would be
  // either skipped or preceded by t2 again, since both end at 2000.
  p["cursor"] = first["nextCursor"];
  json second = turns(p);
  EXPECT_EQ(ids(second), "t3,");
  EXPECT_EQ(second["nextCursor"], nullptr);

  // These rows pin down the edges. The session id is compared untrimmed, so "u2 " matches nothing,
  // and a negative project id is valid but unknown. Both ends of the window are inclusive, as 1000
  // to 1000 still finds t1. A window of 31536000000 ms, exactly 365 days, is allowed.
  struct Filter {
    json params;
    std::string ids;
  } filters[] = {
      {{{"sessionId", "u2"}}, "t2,t3,"},
      {{{"sessionId", "u2 "}}, ""},
      {{{"projectId", 7}}, "t2,t3,"},
      {{{"projectId", -3}}, ""},
      {{{"cursor", "djE6MTAwMDp0MQ=="}}, "t2,t3,"},  // v1:1000:t1
      {{{"cursor", "djE6KzEwMDA6dDE="}}, "t2,t3,"},  // v1:+1000:t1
      {{{"fromMs", 1000}, {"toMs", 1000}}, "t1,"},
      {{{"toMs", 5}, {"fromMs", nullptr}}, ""},
      {{{"fromMs", 0}, {"toMs", 31536000000}}, "t1,t2,t3,"},
  };
  for (const auto& f : filters) {
    json q = window;
    q.update(f.params);
    EXPECT_EQ(ids(turns(q)), f.ids) << f.params.dump();
  }
}

TEST_F(PluginUsage, DefaultWindowIsTheLastThirtyDays) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The LL suffix is needed because 31 days are 2678400000 ms, more than a signed 32-bit integer
  // holds.
  const auto day = 24LL * 60 * 60 * 1000;
  // One turn lies inside the default window, one a day before its start and one a day after its
  // end.
  sql("INSERT INTO turns (id, session_id, status, started_at, ended_at) VALUES ('recent', 'u1', 'completed', 0, " +
      std::to_string(now - day) + "), ('old', 'u1', 'completed', 0, " + std::to_string(now - 31 * day) +
      "), ('later', 'u1', 'completed', 0, " + std::to_string(now + day) + ")");
  // A null toMs counts as not given, so the window ends at the present time and the future turn is
  // left out.
  json page = turns({{"toMs", nullptr}});
  EXPECT_EQ(ids(page), "recent,");
  // The row was inserted without token counts, which come back as 0.
  EXPECT_EQ(page["turns"][0]["inputTokens"], 0);
}

TEST_F(PluginUsage, RefusesBadParameters) {
  // Types are strict: 2.0 is refused as a project id although it is a whole number. A window of
  // 31536000001 ms is one more than 365 days. The cursor rows cover another version prefix,
  // missing base64 padding and an empty turn id.
  struct Case {
    json params;
    std::string message;
  } cases[] = {
      {{{"toMs", 1.5}}, "toMs must be a non-negative integer"},
      {{{"toMs", -1}}, "toMs must be a non-negative integer"},
      {{{"toMs", "5"}}, "toMs must be a non-negative integer"},
      {{{"fromMs", -1}}, "fromMs must be a non-negative integer"},
      {{{"fromMs", 6}, {"toMs", 5}}, "toMs must be >= fromMs"},
      {{{"fromMs", 0}, {"toMs", 31536000001}}, "time window must span at most 365 days"},
      {{{"sessionId", 5}}, "sessionId must be a string"},
      {{{"sessionId", " "}}, "sessionId must be a non-empty string"},
      {{{"projectId", 2.0}}, "projectId must be an integer"},
      {{{"projectId", "7"}}, "projectId must be an integer"},
      {{{"limit", 0}}, "limit must be an integer between 1 and 500"},
      {{{"limit", 501}}, "limit must be an integer between 1 and 500"},
      {{{"limit", -5}}, "limit must be an integer between 1 and 500"},
      {{{"limit", 10.5}}, "limit must be an integer between 1 and 500"},
      {{{"cursor", 5}}, "cursor must be a string"},
      {{{"cursor", ""}}, "cursor is invalid"},
      {{{"cursor", "djI6MTAwMDp0MQ=="}}, "cursor is invalid"},  // v2:1000:t1
      {{{"cursor", "djE6MTAwMDp0MQ"}}, "cursor is invalid"},    // padding left out
      {{{"cursor", "djE6MTAwMDo="}}, "cursor is invalid"},      // v1:1000: without a turn id
  };
  for (auto c : cases) {
    c.params["pluginId"] = "demo-a";
    EXPECT_EQ(error("plugin.usage.listTurns", c.params), json({1002, "INVALID_PARAMS", "INVALID_PARAMS: " + c.message}))
        << c.params.dump();
  }
  // Without a plug-in id the message has no code in front, unlike the refusals above, and the
  // check comes before the other parameters.
  EXPECT_EQ(error("plugin.usage.listTurns", json::object()), json({1002, "INVALID_PARAMS", "pluginId required"}));
  EXPECT_EQ(error("plugin.usage.listTurns", {{"pluginId", "nobody"}})[1], "UNAUTHORIZED");
}

}  // namespace
}  // namespace host::test
