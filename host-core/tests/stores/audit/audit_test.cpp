#include "stores/audit/audit.hpp"

#include <gtest/gtest.h>

#include "stores/db/database.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"

namespace host::audit {
namespace {

using Json = nlohmann::json;

TEST(RedactText, MasksSecretsTokensAndPaths) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"see https://u:pw@h.example/x and Bearer abcdefgh1",
       "see https://***:***@h.example/x and Bearer ***REDACTED***"},
      {"basic short", "basic short"},
      {"token=abc123;next", "token=***REDACTED***;next"},
      {"Client-Secret: s3cr3t, ok", "Client-Secret: ***REDACTED***, ok"},
      {"passwd=hunter2 credentials=xyz", "passwd=***REDACTED*** credentials=***REDACTED***"},
      {R"({"password": "x y", "user": "me"})", R"({"password": "***REDACTED***", "user": "me"})"},
      {R"('api-key': 'k')", R"('api-key': '***REDACTED***')"},
      {"key sk-abcdefghij12 and ghp_abcdefgh123", "key ***REDACTED*** and ***REDACTED***"},
      {"sk-short", "sk-short"},
      {"xoxb-12345678-abc and AIzaSyA1234567", "***REDACTED*** and ***REDACTED***"},
      {"jwt eyJhbGciOi.eyJzdWIiOjF9.c2ln end", "jwt ***REDACTED*** end"},
      {"id AKIAABCDEFGHIJKLMNOP here", "id ***REDACTED*** here"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIB/abc\n-----END RSA PRIVATE KEY-----", "***REDACTED***"},
      {"open /etc/passwd now", "open <local-path> now"},
      {"(C:\\Users\\me\\x.txt)", "(<local-path>)"},
      {"share \\\\srv\\s\\f", "share <local-path>"},
      {"a/b stays", "a/b stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

TEST(RedactText, CutsAfter2048Characters) {
  const std::string exact(2048, 'a');
  EXPECT_EQ(redact_text(exact), exact);
  std::string longer;
  for (int i = 0; i < 2049; ++i) longer += "\xc3\xa9";  // é, two bytes each
  std::string want;
  for (int i = 0; i < 2048; ++i) want += "\xc3\xa9";
  EXPECT_EQ(redact_text(longer), want + "\u2026[truncated]");
}

TEST(RedactPathValue, HomeFolderAndAbsolutePaths) {
  const std::optional<std::string> home = "/home/me";
  EXPECT_EQ(redact_path_value("/home/me", home), "<home>");
  EXPECT_EQ(redact_path_value("/home/me\\docs\\a.txt", home), "<home>docs\\a.txt");
  EXPECT_EQ(redact_path_value("/home/me/x token=abc", home), "<home>x token=***REDACTED***");
  EXPECT_EQ(redact_path_value("/home/meow", home), "<local-path>");
  EXPECT_EQ(redact_path_value("C:\\w", std::nullopt), "<local-path>");
  EXPECT_EQ(redact_path_value("src/a.rs", home), "src/a.rs");
}

TEST(RedactJson, SecretMembersPathMembersAndBounds) {
  Json in{{"apiKey", "abc"},
          {"X-Api-Key", Json::array({1})},
          {"privateKey", 5},
          {"Cookie", "c"},
          {"workspaceRoot", "/srv/w"},
          {"myProject", 7},
          {"nested", {{"a", {{"b", {{"c", {{"d", {{"e", 1}}}}}}}}}}},
          {"list", Json::array()}};
  for (int i = 0; i < 34; ++i) in["list"].push_back(i);
  Json out = redact_json(in);
  EXPECT_EQ(out["apiKey"], kRedacted);
  EXPECT_EQ(out["X-Api-Key"], kRedacted);
  EXPECT_EQ(out["privateKey"], kRedacted);
  EXPECT_EQ(out["Cookie"], kRedacted);
  EXPECT_EQ(out["workspaceRoot"], "<local-path>");
  EXPECT_EQ(out["myProject"], 7);
  EXPECT_EQ(out["nested"]["a"]["b"]["c"]["d"], "[DepthLimited]");
  ASSERT_EQ(out["list"].size(), 33u);
  EXPECT_EQ(out["list"][32], "[2 items omitted]");

  Json wide = Json::object();
  for (int i = 0; i < 50; ++i) wide["k" + std::to_string(100 + i)] = i;
  Json kept = redact_json(wide);
  EXPECT_EQ(kept.size(), 49u);
  EXPECT_EQ(kept["_omittedFields"], 2);
  EXPECT_FALSE(kept.contains("k148"));
}

TEST(StoredPayload, OversizedPayloadsBecomeSummaries) {
  Json big = Json::object();
  for (int i = 0; i < 10; ++i) big["f" + std::to_string(i)] = std::string(1000, 'x');
  EXPECT_EQ(Json::parse(stored_payload_text(big)),
            (Json{{"fields", {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"}},
                  {"originalBytes", 10 * 1007 + 9 + 2},
                  {"truncated", true},
                  {"type", "object"}}));
  Json arr = Json::array();
  for (int i = 0; i < 40; ++i) arr.push_back(std::string(300, 'y'));
  Json s = Json::parse(stored_payload_text(arr));
  EXPECT_EQ(s["type"], "array");
  EXPECT_EQ(s["itemCount"], 33);
  std::string wide_text;
  for (int i = 0; i < 2049; ++i) wide_text += "\xf0\x9f\x98\x80";  // four bytes each: over 8192 after the cut
  EXPECT_EQ(Json::parse(stored_payload_text(wide_text)),
            (Json{{"originalBytes", 2048 * 4 + 2 + 3 + 11}, {"truncated", true}, {"type", "value"}}));
}

TEST(AppendAuditEntry, InsertsOneRedactedRow) {
  test::TempDir tmp;
  auto db = db::repositories::open_database(tmp / "kiv.sqlite", startup_services::owner_open_options());
  ASSERT_TRUE(db) << db.error().chain();
  ASSERT_TRUE(append_audit_entry(*db, "k1", std::nullopt, Json{{"token", "t"}, {"n", 1}}));
  ASSERT_TRUE(append_audit_entry(*db, "k2", "s1", nullptr));
  auto rows = db->query_row("SELECT group_concat(kind || '|' || COALESCE(session_id, '-') || '|' || payload_json, ';') "
                            "FROM (SELECT * FROM audit_log ORDER BY id)",
                            [](const db::Row& r) { return r.text(0); });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, R"(k1|-|{"n":1,"token":"***REDACTED***"};k2|s1|null)");
}

}  // namespace
}  // namespace host::audit
