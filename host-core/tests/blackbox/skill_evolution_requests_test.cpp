/*
 * Takes skill suggestions through a host from ingest to claim, release, expiry and removal, and
 * checks how malformed requests are refused. The database lies in a directory that outlives the
 * host process, so a test can stop the host, change stored times with the sqlite3 command and
 * start it again, which lets days pass without waiting. Suggestion IDs come from the host's own
 * answers, so later steps rely on the ingest before them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using nlohmann::json;

class SkillEvolutionRequests : public HostFixture {
 protected:
  std::string data = tmp_ / "data";
  void SetUp() override {
    std::filesystem::create_directories(data);
    start_host(data);
  }
  const json candidate = {{"skillName", "my-skill"}, {"action", "create"}, {"summary", "do x"}, {"confidence", 0.8}};
  // The source session stays "s" and the attempt varies, because it is a repeated attemptId that
  // makes an ingest a duplicate.
  json ingest(const std::string& attempt, const json& suggestions) {
    return result("skillEvolution.ingest", {{"sourceSessionId", "s"}, {"attemptId", attempt}, {"suggestions", suggestions}});
  }
  // Runs SQL on the database while no host is running.
  void age(const std::string& sql) {
    host_.reset();
    // The path stands in single quotes and the SQL in double quotes of a shell command, so the SQL
    // must not hold double quotes, dollar signs or backticks. The sqlite3 program has to be on the
    // search path.
    const std::string command = "sqlite3 '" + data + "/kiv.sqlite' \"" + sql + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    start_host(data);
  }
};

TEST_F(SkillEvolutionRequests, FromIngestToClaim) {
  EXPECT_EQ(ingest("a1", json::array({candidate})), json::parse(R"({"changedSessionIds":[],"duplicate":false,"inserted":1,"skipped":0})"));
  EXPECT_EQ(ingest("a1", json::array({candidate}))["duplicate"], true);
  // "s" and " s " name the same session once trimmed and the number is tolerated, so the one
  // suggestion is returned once.
  json visible = result("skillEvolution.visible", {{"sessionIds", json::array({"s", " s ", 5})}});
  ASSERT_EQ(visible["suggestions"].size(), 1u);
  const std::string id = visible["suggestions"][0]["id"];
  EXPECT_EQ(result("skillEvolution.claim", {{"id", id}})["suggestion"]["status"], "starting");
  // The first claim moved the suggestion to "starting", so a second claimer is turned away and the
  // work cannot be started twice.
  json twice = call("skillEvolution.claim", {{"id", id}});
  EXPECT_EQ(twice["error"]["code"], 1007);
  EXPECT_EQ(twice["error"]["data"]["errorCode"], "SKILL_EVOLUTION_NOT_PENDING");
  EXPECT_EQ(twice["error"]["message"], "suggestion is not pending or has expired");
  // A reason that is not text falls back to "start_failed". The release also ends the claim, which
  // the bind and recordWrite cases below depend on.
  EXPECT_EQ(result("skillEvolution.release", {{"id", id}, {"reason", 42}})["suggestion"]["reason"], "start_failed");

  struct Case {
    std::string method;
    json params;
    int code;
    std::string error_code, message;
  };
  json ids = json::array();
  // Seventeen IDs are one more than the sixteen that a request may name.
  for (int i = 0; i < 17; ++i) ids.push_back("s" + std::to_string(i));
  // These refusals share one host and the released suggestion. Expected messages are compared in
  // full, and the attempt IDs a2 and a3 are not used again.
  for (const auto& c : std::vector<Case>{
           {"skillEvolution.get", {{"id", "  "}}, 1002, "INVALID_PARAMS", "id required"},
           {"skillEvolution.Get", json::object(), 1007, "NOT_FOUND", "unknown skillEvolution method"},
           {"skillEvolution.ingest", {{"sourceSessionId", "s"}, {"attemptId", "a2"}, {"suggestions", nullptr}}, 1002,
            "INVALID_PARAMS", "invalid type: null, expected a sequence"},
           {"skillEvolution.ingest",
            {{"sourceSessionId", "s"}, {"attemptId", "a3"}, {"suggestions", {{{"skillName", "x"}, {"action", "create"}, {"summary", "y"}, {"confidence", 0.5}}}}},
            1002, "INVALID_PARAMS", "SKILL_EVOLUTION_INVALID: confidence is outside 0.6-1"},
           {"skillEvolution.visible", {{"sessionIds", ids}}, 1002, "SKILL_EVOLUTION_INPUT_INVALID", "sessionIds exceeds 16 entries"},
           {"skillEvolution.visible", {{"sessionIds", {"a\tb"}}}, 1002, "SKILL_EVOLUTION_INPUT_INVALID",
            "sessionIds contains an invalid id"},
           {"skillEvolution.bind", {{"id", id}, {"evolutionSessionId", "e"}}, 1007, "SKILL_EVOLUTION_NOT_CLAIMED",
            "suggestion is not claimed"},
           {"skillEvolution.recordWrite", {{"id", id}, {"writtenFileHash", "h"}}, 1007, "SKILL_EVOLUTION_NOT_ACTIVE",
            "suggestion is not active"},
       }) {
    json answer = call(c.method, c.params);
    EXPECT_EQ(answer["error"]["code"], c.code) << c.method << answer.dump();
    EXPECT_EQ(answer["error"]["data"]["errorCode"], c.error_code) << c.method << answer.dump();
    EXPECT_EQ(answer["error"]["message"], c.message) << c.method << answer.dump();
  }
  // With the status "failed" the suggestions are not even parsed, so the 7 passes. The attempt is
  // still recorded, which is why a4 is a duplicate below.
  json other_status = result("skillEvolution.ingest",
                             {{"sourceSessionId", "s"}, {"attemptId", "a4"}, {"status", "failed"}, {"suggestions", 7}});
  EXPECT_EQ(other_status["inserted"], 0);
  EXPECT_EQ(ingest("a4", json::array())["duplicate"], true);
}

TEST_F(SkillEvolutionRequests, AgedRowsExpireAndGoAcrossRestarts) {
  ingest("a1", json::array({candidate}));
  // A week and a day pass while the host is down.
  age("UPDATE skill_evolution_suggestions SET expires_at = expires_at - 691200000, "
      "created_at = created_at - 691200000, updated_at = updated_at - 691200000; "
      "UPDATE skill_evolution_attempts SET received_at = received_at - 691200000;");
  // The expired suggestion is hidden even before maintain has run.
  EXPECT_EQ(result("skillEvolution.visible", {{"sessionIds", {"s"}}})["suggestions"], json::array());
  json first = result("skillEvolution.maintain");
  EXPECT_EQ(first["expiredSessionIds"], json::array({"s"}));
  // The first run marks the suggestion as expired but keeps the row; removal comes in a later run.
  EXPECT_EQ(first["removedSuggestions"], 0);
  // Moves updated_at back by 172800000 ms, which is two days, so that the next maintain removes
  // the expired row.
  age("UPDATE skill_evolution_suggestions SET updated_at = updated_at - 172800000;");
  json second = result("skillEvolution.maintain");
  EXPECT_EQ(second["removedSuggestions"], 1);
  EXPECT_EQ(second["removedAttempts"], 1);
  // The attempt was removed along with the suggestion, so the same attemptId counts as new again.
  EXPECT_EQ(ingest("a1", json::array({candidate}))["duplicate"], false);

  // A claim interrupted by a restart goes back to pending.
  const std::string id = result("skillEvolution.visible", {{"sessionIds", {"s"}}})["suggestions"][0]["id"];
  result("skillEvolution.claim", {{"id", id}});
  // Stops the host while the suggestion is claimed; the new process finds the unfinished claim in
  // the database.
  host_.reset();
  start_host(data);
  json recovered = result("skillEvolution.recover");
  EXPECT_EQ(recovered["reverted"], json::array({id}));
  EXPECT_EQ(result("skillEvolution.get", {{"id", id}})["suggestion"]["reason"], "start_failed");
}

}  // namespace
}  // namespace host::test
