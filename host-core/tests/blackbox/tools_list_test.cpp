#include <gtest/gtest.h>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

class ToolsList : public HostFixture {};

TEST_F(ToolsList, AnswersTheBuiltInDefinitionsInOrder) {
  start_host(tmp_.path());
  host_->send(R"({"jsonrpc":"2.0","id":7,"method":"tools.list"})");
  auto line = host_->read_line();
  ASSERT_TRUE(line);
  // The Write definition exactly as the agent runtime receives it: members sorted by name.
  EXPECT_NE(line->find(
                R"({"description":"Create or overwrite a file inside the workspace or the session scratch directory. Strips a pasted `[path#TAG]` header and `N:` line prefixes. Returns the post-write `tag` so a following Edit needs no extra Read.","name":"Write","parameters":{"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"},"risk":"high"})"),
            std::string::npos)
      << *line;
  auto answer = nlohmann::json::parse(*line);
  std::vector<std::string> names;
  for (const auto& d : answer["result"]["tools"]) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Read", "Glob", "Grep", "TodoWrite", "Write", "Edit", "Bash",
                                             "ScheduledTaskList", "ScheduledTaskCreate", "ScheduledTaskUpdate",
                                             "ScheduledTaskDelete", "ScheduledTaskRun", "ScheduledTaskSetEnabled"}));
  EXPECT_EQ(answer["result"].size(), 1u);
}

}  // namespace
}  // namespace host::test
