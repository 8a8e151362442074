#include <gtest/gtest.h>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

class CommandShells : public HostFixture {
 protected:
  void start_with(std::optional<std::string> bash_override) {
    host_ = std::make_unique<HostProcess>(
        HostOptions{{{"YORL_VODE_DATA_DIR", tmp_.path()}, {"YORL_VODE_BASH", bash_override}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
};

TEST_F(CommandShells, ListsBashAsTheOnlyAvailableChoice) {
  start_with(std::nullopt);
  const auto sel = result("commandShells.list");
  EXPECT_EQ(sel["configuredId"], "windows-powershell");
  std::vector<std::string> ids;
  for (const auto& c : sel["choices"]) {
    ids.push_back(c["id"]);
    EXPECT_EQ(c["available"], c["id"] == "git-bash") << c.dump();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"windows-powershell", "windows-pwsh", "cmd", "git-bash"}));
  EXPECT_EQ(sel["effective"]["id"], "git-bash");
  EXPECT_EQ(sel["effective"]["dialect"], "posix");
  EXPECT_EQ(sel["fallback"], true);
}

TEST_F(CommandShells, MissingOverrideLeavesNoShell) {
  start_with(tmp_.path() + "/no-such-bash");
  const auto sel = result("commandShells.list");
  EXPECT_TRUE(sel["effective"].is_null());
  EXPECT_EQ(sel["fallback"], false);
}

}  // namespace
}  // namespace host::test
