/*
 * Creates, switches, updates, transfers, imports and removes skills through a host and checks the
 * answers together with the files they leave on disk. Data and agents directories lie under one
 * temporary directory, so project skills, global skills and stored switches can be inspected
 * directly and survive a restart of the host. Skills exist at a global and a project level, and
 * several tests use the same name at both to see which one is picked.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "blackbox/host_process.hpp"

namespace host::test {
namespace {

using nlohmann::json;

class SkillRequests : public ::testing::Test {
 protected:
  // Separate from SetUp so that a test can start a second host on the same directories. The
  // handshake belongs here because a new process needs its own.
  void start() {
    host_ = std::make_unique<HostProcess>(
        HostOptions{{{"YORL_VODE_DATA_DIR", tmp_ / "data"}, {"YORL_VODE_AGENTS_DIR", tmp_ / "agents"}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "data");
    start();
  }
  json call(const std::string& method, const json& params) {
    // The counter is raised first, so id_ holds the number of this request when the answer is
    // read. It runs on across restarts.
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    auto answer = host_->read_answer(id_);
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(json::object());
  }
  json result(const std::string& method, const json& params) {
    json answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << answer.dump();
    return answer.value("result", json::object());
  }

  // Declared before host_, so the host object is destroyed before the directory it works in.
  TempDir tmp_;
  std::unique_ptr<HostProcess> host_;
  int id_ = 0;
};

TEST_F(SkillRequests, CreateNamesTheIdAndRefusesATakenName) {
  json made = result("skills.create", {{"skill", {{"name", "Code Review"}}}});
  // The ID is derived from the name, in lower case with a hyphen for the space. "CODE REVIEW"
  // therefore leads to the same ID and is refused below.
  EXPECT_EQ(made["skill"]["id"], "code-review");
  EXPECT_EQ(made["skill"]["sizeBytes"], 110);
  EXPECT_EQ(made["skill"]["scope"], json({{"mode", "global"}, {"projects", json::array()}}));
  json taken = call("skills.create", {{"skill", {{"name", "CODE REVIEW"}}}});
  EXPECT_EQ(taken["error"]["code"], 1016);
  EXPECT_EQ(taken["error"]["message"], "SKILL_INVALID: a skill with this name already exists at this level");
  // The project level needs a projectPath to know which project is meant.
  EXPECT_EQ(call("skills.list", {{"level", "project"}})["error"]["code"], 1018);
  json unknown = call("skills.List", json::object());
  EXPECT_EQ(unknown["error"]["code"], 1003);
  EXPECT_EQ(unknown["error"]["message"], "unknown method: skills.List");
  EXPECT_EQ(unknown["error"]["data"]["errorCode"], "METHOD_NOT_FOUND");
}

TEST_F(SkillRequests, SwitchesGroupsAndRemovalLiveInTheStateFiles) {
  const std::string project = tmp_ / "proj";
  result("skills.create", {{"skill", {{"name", "Review"}}}});
  // The same name is free at the other level. The shape "dir" makes the skill a folder with a
  // SKILL.md in place of a single review.md.
  result("skills.create", {{"skill", {{"name", "Review"}, {"level", "project"}, {"projectPath", project}, {"shape", "dir"}}}});
  EXPECT_TRUE(std::filesystem::exists(project + "/.agents/skills/review/SKILL.md"));
  // A project skill of the same name hides the global one.
  json active = result("skills.active", {{"projectPath", project}});
  ASSERT_EQ(active["skills"].size(), 1u);
  EXPECT_EQ(active["skills"][0]["level"], "project");

  // No enabled member is sent, and the skill ends up switched off. Without a level the request
  // acts on the global skill, as the list after the restart shows.
  EXPECT_EQ(result("skills.setEnabled", {{"id", "review"}})["skill"]["enabled"], false);
  EXPECT_EQ(result("skills.setGroup", {{"id", "review"}, {"group", "  Tools "}})["skill"]["group"], "Tools");
  // A restart drops whatever the process held in memory, so the values read next must come from
  // disk.
  host_.reset();
  start();
  json listed = result("skills.list", json::object());
  EXPECT_EQ(listed["skills"][0]["enabled"], false);
  EXPECT_EQ(listed["skills"][0]["group"], "Tools");

  // With a projectPath the project skill wins here too, just as in skills.active.
  json read = result("skills.read", {{"id", "review"}, {"projectPath", project}});
  EXPECT_EQ(read["skill"]["level"], "project");
  EXPECT_EQ(result("skills.remove", {{"id", "review"}, {"level", "project"}, {"projectPath", project}})["ok"], true);
  EXPECT_FALSE(std::filesystem::exists(project + "/.agents/skills/review"));
  // A second removal is answered with ok false instead of an error.
  EXPECT_EQ(result("skills.remove", {{"id", "review"}, {"level", "project"}, {"projectPath", project}})["ok"], false);
  // The ID is trimmed, and leaving out enabled disables the builtin. Upper case is not folded but
  // refused, as the last check shows.
  EXPECT_EQ(result("skills.setBuiltinEnabled", {{"id", " docs/pdf "}})["id"], "docs/pdf");
  EXPECT_EQ(result("skills.disabledBuiltins", json::object())["disabled"], json::array({"docs/pdf"}));
  EXPECT_EQ(call("skills.setBuiltinEnabled", {{"id", "Docs/pdf"}})["error"]["code"], 1016);
}

TEST_F(SkillRequests, UpdateKeepsTheIdAndBacksUpTheOldText) {
  result("skills.create", {{"skill", {{"name", "Review"}, {"body", "old steps"}}}});
  const std::string doc = tmp_ / "agents/skills/review.md";
  // Read before the update, to compare with the backup afterwards.
  const std::string before = read_all(doc);
  json updated = result("skills.update", {{"id", "review"}, {"skill", {{"body", "new steps"}, {"backup", true}}}});
  EXPECT_EQ(updated["skill"]["id"], "review");
  // The name given at creation is kept although the patch does not mention it, and the body is set
  // off by a blank line and closed with a newline.
  EXPECT_EQ(read_all(doc), "---\nname: Review\n---\n\nnew steps\n");
  EXPECT_EQ(read_all(tmp_ / "agents/skills/.backups/review.md"), before);
  // A new name would mean a new ID, so the update refuses it.
  json renamed = call("skills.update", {{"id", "review"}, {"skill", {{"name", "Audit"}}}});
  EXPECT_EQ(renamed["error"]["message"], "SKILL_INVALID: the skill id comes from its name; create a new skill instead of renaming");
  // An unknown ID gives a null skill, not an error.
  EXPECT_EQ(result("skills.update", {{"id", "none"}, {"skill", json::object()}})["skill"], nullptr);
}

TEST_F(SkillRequests, TransferRenamesOnClashAndCarriesTheSwitchAndGroup) {
  const std::string project = tmp_ / "proj";
  result("skills.create", {{"skill", {{"name", "Review"}, {"enabled", false}, {"group", "Tools"}}}});
  // "Review" and "review" both become the ID review, which sets up the clash for the transfer.
  result("skills.create", {{"skill", {{"name", "review"}, {"level", "project"}, {"projectPath", project}}}});
  json moved = result("skills.transfer", {{"id", "review"}, {"from", {{"level", "global"}}},
                                          {"to", {{"level", "project"}, {"projectPath", project}}}});
  // The taken name gets the suffix (2), and the ID follows from the new name as review-2. Switch
  // and group must move to that ID as well.
  EXPECT_EQ(moved["skill"]["name"], "Review (2)");
  EXPECT_EQ(moved["skill"]["id"], "review-2");
  EXPECT_EQ(moved["skill"]["enabled"], false);
  EXPECT_EQ(moved["skill"]["group"], "Tools");
  // A transfer is a move, so the source file is gone and the name inside the new file is rewritten
  // to match.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "agents/skills/review.md"));
  EXPECT_TRUE(read_all(project + "/.agents/skills/review-2.md").starts_with("---\nname: Review (2)\n"));
  EXPECT_EQ(call("skills.transfer", {{"id", "x"}, {"from", {{"level", "global"}}}})["error"]["message"], "to required");
}

TEST_F(SkillRequests, ImportCopiesOrLinksAFolder) {
  // SKILL.md below has a description but no name, so the ID deploy-kit comes from the folder.
  const std::string src = tmp_ / "incoming/Deploy Kit";
  std::filesystem::create_directories(src);
  write_all(src + "/SKILL.md", "---\ndescription: ships\n---\nSteps");
  write_all(src + "/run.sh", "echo");
  json copied = result("skills.import", {{"path", src}, {"skill", json::object()}});
  EXPECT_EQ(copied["skill"]["id"], "deploy-kit");
  // Files next to SKILL.md are copied with it.
  EXPECT_EQ(read_all(tmp_ / "agents/skills/deploy-kit/run.sh"), "echo");
  // An explicit ID overrides the one derived from the folder, and the link mode leaves a symbolic
  // link in the project instead of a copy.
  json linked = result("skills.import", {{"path", src}, {"skill", {{"mode", "link"}, {"id", "kit"}, {"level", "project"},
                                                                  {"projectPath", tmp_ / "proj"}}}});
  EXPECT_EQ(linked["skill"]["id"], "kit");
  EXPECT_TRUE(std::filesystem::is_symlink(tmp_ / "proj/.agents/skills/kit"));
  EXPECT_EQ(call("skills.import", {{"skill", json::object()}})["error"]["message"], "path required");
  // The first import already took deploy-kit at the global level, so importing the same folder
  // there again is a clash.
  EXPECT_EQ(call("skills.import", {{"path", src}})["error"]["message"],
            "SKILL_INVALID: a skill with this name already exists at this level");
}

}  // namespace
}  // namespace host::test
