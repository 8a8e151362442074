/*
 * Checks how settings patches are validated, how stored documents are normalised and merged, and
 * what follows from the stored policy. Validation refuses a patch with a single message, while
 * normalisation repairs or drops bad values and reports nothing, so a threshold of 0 is refused in
 * a patch yet becomes 600 in a document. Two tests go beyond plain values: the network policy test
 * reads back a flag held outside the document, and the idle guard test needs a real database with
 * session and turn rows.
 */
#include "domain/settings/app_settings.hpp"

#include <gtest/gtest.h>

#include "stores/db/database.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"

namespace host::settings {
namespace {

using Json = nlohmann::json;

// Flattens both outcomes into one string, so a single table can hold accepted and refused patches.
std::string refusal(const Json& patch) {
  auto r = validate_settings_patch(patch);
  return r ? std::string("ok") : r.error().message;
}

// Some odd patches pass: a blank template needs no {{draft}}, imageGenerationModels may be null,
// and a patch that is no object at all is accepted.
TEST(SettingsPatch, RefusalsInOrder) {
  // The first row has two bad members. Keys of this JSON type are sorted, so largePasteThreshold
  // comes first in the patch, and the networkPolicy message shows that the validator follows its
  // own order. The long template is 7992 + 9 = 8001 characters, one over the limit. 600.0 is a
  // float and 9223372036854775808 is one above the signed 64-bit maximum, so both fail the integer
  // check, while -1 passes it and fails the range check.
  const std::pair<Json, std::string> cases[] = {
      {Json{{"networkPolicy", 1}, {"largePasteThreshold", 0}}, "networkPolicy must be an object"},
      {Json{{"networkPolicy", {{"mode", nullptr}}}}, "networkPolicy.mode must be relaxed or strict"},
      {Json{{"networkPolicy", {{"insecureNoticeAcknowledged", nullptr}}}}, "insecureNoticeAcknowledged must be a boolean"},
      {Json{{"skillEvolution", {{"enabled", "yes"}}}}, "skillEvolution.enabled must be a boolean"},
      {Json{{"imageGeneration", {{"providerId", " "}, {"modelId", "m"}}}}, "invalid image generation binding"},
      {Json{{"imageGenerationModels", Json::array({{{"providerId", "p"}, {"modelId", std::string(257, 'm')}}})}},
       "invalid image generation candidate"},
      {Json{{"promptEnhancementUserTemplate", nullptr}}, "promptEnhancementUserTemplate must be a string"},
      {Json{{"promptEnhancementUserTemplate", std::string(7992, 'x') + "{{draft}}"}},
       "promptEnhancementUserTemplate must not exceed 8000 characters"},
      {Json{{"promptEnhancementUserTemplate", "no draft"}}, "promptEnhancementUserTemplate must contain {{draft}}"},
      {Json{{"updatePreference", "Manual"}}, "updatePreference must be automatic or manual"},
      {Json{{"lastNotifiedUpdateVersion", nullptr}}, "lastNotifiedUpdateVersion must be a non-empty string"},
      {Json{{"updateDismissedVersion", std::string(129, '1')}}, "updateDismissedVersion must contain 1 to 128 characters"},
      {Json{{"recordingReplayEnabled", nullptr}}, "recordingReplayEnabled must be a boolean"},
      {Json{{"largePasteThreshold", 600.0}}, "largePasteThreshold must be an integer"},
      {Json{{"largePasteThreshold", 9223372036854775808ull}}, "largePasteThreshold must be an integer"},
      {Json{{"largePasteThreshold", -1}}, "largePasteThreshold must be between 1 and 1000000"},
      {Json{{"networkProxy", "x"}}, "networkProxy must be an object"},
      {Json{{"defaultCommandShell", nullptr}}, "defaultCommandShell must be a supported command shell ID"},
      {Json{{"defaultCommandShell", "pwsh"}}, "unknown command shell ID 'pwsh'"},
      {Json{{"promptEnhancementUserTemplate", "  "}, {"imageGenerationModels", nullptr}}, "ok"},
      {Json::array({1, 2}), "ok"},
  };
  for (const auto& [patch, expected] : cases) EXPECT_EQ(refusal(patch), expected) << patch.dump();
}

TEST(SettingsDocument, Normalisation) {
  // With no mode given, allowInsecureUserEndpoints = false turns into mode strict and the old key
  // goes away. Unknown keys are dropped inside networkPolicy and skillEvolution but kept at the
  // top level, as custom shows.
  Json doc = normalize_app_settings(Json{{"defaultMode", "chat"},
                                         {"largePasteThreshold", 0},
                                         {"networkPolicy", {{"allowInsecureUserEndpoints", false}, {"x", 1}}},
                                         {"skillEvolution", {{"enabled", false}, {"extra", 1}}},
                                         {"promptEnhancementSystemPrompt", "x"},
                                         {"promptEnhancementUserTemplate", "  "},
                                         {"planApprovalPermissionMode", "ask"},
                                         {"custom", {1, 2}}});
  EXPECT_EQ(doc, (Json{{"custom", {1, 2}},
                       {"defaultCommandShell", "windows-powershell"},
                       {"defaultMode", "plan"},
                       {"largePasteThreshold", 600},
                       {"networkPolicy", {{"mode", "strict"}}},
                       {"skillEvolution", {{"enabled", false}}}}));
  EXPECT_EQ(normalize_app_settings(Json{{"networkPolicy", "on"}})["networkPolicy"], (Json{{"mode", "relaxed"}}));
  EXPECT_EQ(normalize_app_settings(Json{{"networkPolicy", {{"insecureNoticeAcknowledged", true}}}})["networkPolicy"],
            (Json{{"insecureNoticeAcknowledged", true}, {"mode", "relaxed"}}));
  // An explicit null survives, unlike the string "on" above, which falls back to relaxed.
  EXPECT_TRUE(normalize_app_settings(Json{{"networkPolicy", nullptr}})["networkPolicy"].is_null());
  EXPECT_EQ(normalize_app_settings(Json("text")), Json("text"));
}

TEST(SettingsDocument, MergeReplacesMembersWhole) {
  // The merge is shallow: a.x is lost because the patch brings its own a. A null in the patch is
  // stored as null and does not delete the key.
  EXPECT_EQ(merge_settings_patch(Json{{"a", {{"x", 1}}}, {"b", 1}}, Json{{"a", {{"y", 2}}}, {"c", nullptr}}),
            (Json{{"a", {{"y", 2}}}, {"b", 1}, {"c", nullptr}}));
  EXPECT_EQ(merge_settings_patch(Json(3), Json{{"a", 1}}), (Json{{"a", 1}}));
  EXPECT_EQ(merge_settings_patch(std::nullopt, Json(false)), Json(false));
}

TEST(SettingsDocument, NetworkPolicyFlag) {
  // A valid mode outranks allowInsecureUserEndpoints, so relaxed with false still allows. The flag
  // counts only when no mode decides, and a value of the wrong type is ignored, which leaves the
  // permissive default.
  const std::pair<Json, bool> cases[] = {
      {Json(nullptr), true},
      {Json{{"networkPolicy", {{"mode", "strict"}}}}, false},
      {Json{{"networkPolicy", {{"mode", "relaxed"}, {"allowInsecureUserEndpoints", false}}}}, true},
      {Json{{"networkPolicy", {{"allowInsecureUserEndpoints", false}}}}, false},
      {Json{{"networkPolicy", {{"mode", "other"}, {"allowInsecureUserEndpoints", "no"}}}}, true},
      {Json{{"networkPolicy", false}}, true},
  };
  for (const auto& [doc, allowed] : cases) {
    EXPECT_EQ(apply_network_policy(&doc), allowed) << doc.dump();
    // The getter takes no document, so it must see what the call before it stored; swapping these
    // two lines would read the previous row's result.
    EXPECT_EQ(insecure_user_endpoints_allowed(), allowed);
  }
  EXPECT_TRUE(apply_network_policy(nullptr));
}

TEST(RecapPreferences, Normalisation) {
  EXPECT_EQ(normalize_recap_preferences(std::nullopt), (Json{{"enabled", true}, {"modelKey", nullptr}}));
  EXPECT_EQ(normalize_recap_preferences(Json{{"enabled", false}, {"modelKey", " m "}}),
            (Json{{"enabled", false}, {"modelKey", "m"}}));
  // An overlong key of 257 characters becomes null here and raises no error.
  EXPECT_EQ(normalize_recap_preferences(Json{{"enabled", "no"}, {"modelKey", std::string(257, 'k')}}),
            (Json{{"enabled", true}, {"modelKey", nullptr}}));
}

}  // namespace
}  // namespace host::settings

namespace host::settings {
namespace {

TEST(IdleGuard, RunningTurnsAndPendingPlansBlock) {
  test::TempDir tmp;
  auto db = db::repositories::open_database(tmp / "kiv.sqlite", startup_services::owner_open_options());
  ASSERT_TRUE(db) << db.error().chain();
  // An empty database counts as idle, which ties the later refusal to the rows inserted below.
  EXPECT_TRUE(ensure_sessions_idle(*db));
  ASSERT_TRUE(db->execute("INSERT INTO sessions (id, mode, created_at, updated_at) VALUES ('s', 'agent', 1, 1)"));
  ASSERT_TRUE(db->execute("INSERT INTO turns (id, session_id, status, started_at) VALUES ('t', 's', 'running', 1)"));
  auto blocked = ensure_sessions_idle(*db);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ErrorCode::plan_configuration_blocked);
  EXPECT_EQ(blocked.error().message, "defaultCommandShell can only change while all sessions are idle");
  // Only the status changes and the turn row stays, so the guard must look at the status and not
  // at whether turns exist.
  ASSERT_TRUE(db->execute("UPDATE turns SET status = 'completed'"));
  EXPECT_TRUE(ensure_sessions_idle(*db));
}

}  // namespace
}  // namespace host::settings
