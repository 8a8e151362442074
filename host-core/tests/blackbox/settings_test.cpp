/*
 * Runs a host over its request interface and pins the answers of the settings and recap methods,
 * for accepted and refused input alike. The fixture starts a host before the test body, and the
 * requests of a test build on one another: a settings.get shows what the settings.set before it
 * left. Calls that should succeed go through the inherited result(), while refused ones go through
 * error(), which joins code, error code and message into one string to compare.
 */
#include <gtest/gtest.h>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;

class Settings : public HostFixture {
 protected:
  void SetUp() override { start_host(tmp_.path()); }

  // "<code> <errorCode> <message>" of an answer that must fail.
  std::string error(const std::string& method, const Json& params) {
    Json answer = call(method, params);
    EXPECT_TRUE(answer.contains("error")) << method << " " << answer.dump();
    // Without an error member the empty object feeds the defaults below, so an unexpected success
    // yields "0" and two spaces and fails the comparison instead of throwing.
    const Json& e = answer.value("error", Json::object());
    return std::to_string(e.value("code", 0)) + " " + e.value("data", Json::object()).value("errorCode", "") + " " +
           e.value("message", "");
  }
};

TEST_F(Settings, DefaultsThenFirstPatchMergesIntoAnEmptyDocument) {
  const Json defaults{{"contextCompaction", {{"enabled", true}, {"keepRecentTokens", 20000}, {"reserveTokens", 16384}}},
                      {"defaultCommandShell", "windows-powershell"},
                      {"defaultMode", "agent"},
                      {"enterToSend", true},
                      {"largePasteThreshold", 600},
                      {"onboardingDismissed", false},
                      {"skillEvolution", {{"enabled", true}}},
                      {"theme", "light"}};
  EXPECT_EQ(result("settings.get"), defaults);
  EXPECT_EQ(result("settings.get"), defaults);  // nothing was written
  // The parentheses around Json{...} keep the preprocessor from splitting the macro arguments at
  // the commas inside the braces.
  EXPECT_EQ(result("settings.set", {{"theme", "dark"}}), (Json{{"ok", true}}));
  // One patch takes the answer from eight members to four: contextCompaction, defaultMode,
  // enterToSend and onboardingDismissed are gone, since a stored document is not filled up with
  // the full defaults.
  EXPECT_EQ(result("settings.get"), (Json{{"defaultCommandShell", "windows-powershell"},
                                          {"largePasteThreshold", 600},
                                          {"skillEvolution", {{"enabled", true}}},
                                          {"theme", "dark"}}));
  EXPECT_EQ(error("settings.set", {{"largePasteThreshold", 0}}),
            "1002 INVALID_PARAMS largePasteThreshold must be between 1 and 1000000");
  // The value equals the default, but 600.0 is a floating-point number in JSON, and the check is
  // on the type as well as the range.
  EXPECT_EQ(error("settings.set", {{"largePasteThreshold", 600.0}}), "1002 INVALID_PARAMS largePasteThreshold must be an integer");

  // This set is accepted, yet its values read back changed: "chat" becomes "plan", the network
  // flag becomes a mode, and the enhancement prompt is dropped.
  result("settings.set", {{"defaultMode", "chat"},
                          {"networkPolicy", {{"allowInsecureUserEndpoints", false}}},
                          {"promptEnhancementSystemPrompt", "x"},
                          {"imageGeneration", {{"providerId", "gone"}, {"modelId", "m"}}},
                          {"imageGenerationModels", Json::array({{{"providerId", "gone"}, {"modelId", "m"}}})}});
  const Json doc = result("settings.get");
  EXPECT_EQ(doc["defaultMode"], "plan");
  EXPECT_EQ(doc["networkPolicy"], (Json{{"mode", "strict"}}));
  EXPECT_FALSE(doc.contains("promptEnhancementSystemPrompt"));
  // doc is const, and operator[] on a const json needs an existing key, so the member must be
  // present with an explicit null. The list that names the same provider comes back empty instead.
  EXPECT_TRUE(doc["imageGeneration"].is_null());
  EXPECT_EQ(doc["imageGenerationModels"], Json::array());

  // A patch that is no object replaces the whole document and reads back as it is.
  result("settings.set", Json::array({1}));
  EXPECT_EQ(result("settings.get"), Json::array({1}));
}

TEST_F(Settings, CommandShellChecksAndTheIdleGuard) {
  EXPECT_EQ(error("settings.set", {{"defaultCommandShell", "pwsh"}}),
            "1002 COMMAND_SHELL_INVALID unknown command shell ID 'pwsh'");
  // This ID is the default that settings.get reports, but setting it is still refused where the
  // shell is unavailable. The expected text holds on a platform without Windows PowerShell.
  EXPECT_EQ(error("settings.set", {{"defaultCommandShell", "windows-powershell"}}),
            "1002 COMMAND_SHELL_INVALID command shell ID 'windows-powershell' is unavailable on this platform");

  const std::string id = result("session.create", {{"title", "t"}})["session"]["id"];
  // The turn stays open to the end of the test, so the shell settings below are written while a
  // session is busy.
  result("session.beginTurn", {{"sessionId", id}});
  // The stored default already resolves to the machine's bash, so naming it changes nothing.
  EXPECT_EQ(result("settings.set", {{"defaultCommandShell", "git-bash"}}), (Json{{"ok", true}}));
  EXPECT_EQ(result("settings.get")["defaultCommandShell"], "git-bash");
  result("settings.set", Json{{"defaultCommandShell", "git-bash"}, {"theme", "x"}});
  EXPECT_EQ(result("settings.get")["theme"], "x");
}

TEST_F(Settings, RecapPreferencesAndRecords) {
  EXPECT_EQ(result("recap.preferences.get"), (Json{{"enabled", true}, {"modelKey", nullptr}}));
  EXPECT_EQ(error("recap.preferences.update", Json::object()),
            "1002 RECAP_PATCH_EMPTY Recap settings contain no updatable fields.");
  // A key of blanks is invalid, whereas null is the accepted way to clear the model. Other keys
  // are trimmed, so " m " is stored as "m".
  EXPECT_EQ(error("recap.preferences.update", {{"modelKey", "   "}}), "1002 RECAP_MODEL_INVALID Recap model is invalid.");
  EXPECT_EQ(error("recap.preferences.update", {{"enabled", "yes"}}), "1002 RECAP_ENABLED_INVALID Recap switch is invalid.");
  EXPECT_EQ(result("recap.preferences.update", {{"enabled", false}, {"modelKey", " m "}}),
            (Json{{"enabled", false}, {"modelKey", "m"}}));
  // The patch leaves out enabled, which keeps its stored false; the null is applied rather than
  // read as a missing member.
  EXPECT_EQ(result("recap.preferences.update", {{"modelKey", nullptr}}), (Json{{"enabled", false}, {"modelKey", nullptr}}));
  EXPECT_EQ(result("recap.preferences.get"), (Json{{"enabled", false}, {"modelKey", nullptr}}));

  // No session "s" was created here, so the recap records are kept under the given ID without a
  // session having to exist.
  EXPECT_EQ(result("recap.record.get", {{"sessionId", "s"}}), (Json{{"record", nullptr}}));
  EXPECT_EQ(error("recap.record.save", {{"sessionId", "s"}}), "1002 INVALID_PARAMS record required");
  EXPECT_EQ(error("recap.record.save", {{"sessionId", "s"}, {"record", {{"text", "  "}}}}),
            "1002 RECAP_TEXT_EMPTY Recap text must not be empty");
  // A null record counts as present and fails on its empty text, while a missing member gives
  // "record required" above.
  EXPECT_EQ(error("recap.record.save", {{"sessionId", "s"}, {"record", nullptr}}),
            "1002 RECAP_TEXT_EMPTY Recap text must not be empty");
  // The extra member must survive both the save and the later read.
  const Json record{{"text", "did things"}, {"extra", 1}};
  EXPECT_EQ(result("recap.record.save", {{"sessionId", "s"}, {"record", record}}), (Json{{"record", record}}));
  EXPECT_EQ(result("recap.record.get", {{"sessionId", "s"}}), (Json{{"record", record}}));
  EXPECT_EQ(error("recap.record.get", Json::object()), "1002 INVALID_PARAMS sessionId required");
}

}  // namespace
}  // namespace host::test
