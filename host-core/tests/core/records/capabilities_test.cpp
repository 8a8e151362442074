// Capability inputs, the MCP server file, the listed forms and the state files.
#include <gtest/gtest.h>

#include "core/records/capabilities.hpp"
#include "core/records/capability_state.hpp"
#include "record_cases.hpp"

namespace host::records {
namespace {

McpServerInput server(auto&& change) {
  McpServerInput s;
  s.id = "fs";
  change(s);
  return s;
}

TEST(McpServerInput, Decoding) {
  std::string nulls11 = R"(["fs",null,null,null,null,null,null,null,null,null,null)";
  test::expect_value_cases<McpServerInput>({
      {R"({"id":"fs"})", server([](auto&) {})},
      {R"({"label":"x"})", "missing field `id`"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"fs","timeoutSeconds":null})", server([](auto& s) { s.timeoutSeconds = Tristate<std::uint64_t>::null(); })},
      {R"({"id":"fs","timeoutSeconds":30})", server([](auto& s) { s.timeoutSeconds = Tristate<std::uint64_t>::of(30); })},
      {R"({"id":"fs","timeoutSeconds":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"id":"fs","timeoutSeconds":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"fs","env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"fs","env":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":"fs","env":null})", server([](auto&) {})},
      {R"({"id":"fs","args":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"id":"fs","transport":"ftp"})", server([](auto& s) { s.transport = "ftp"; })},
      {R"({"id":"fs","enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"fs","scope":{"mode":"projects"}})",
       server([](auto& s) { s.scope = ActivationScope{ActivationMode::projects, {}}; })},
      {R"({"id":"fs","scope":"global"})", "invalid type: string \"global\", expected struct ActivationScope"},
      {nulls11 + ",null,null,null]", server([](auto& s) { s.timeoutSeconds = Tristate<std::uint64_t>::null(); })},
      {nulls11 + ",null,null,null,null]", "invalid length 15, expected fewer elements in array"},
      {nulls11 + ",null,null]", "invalid length 13, expected struct McpServerInput with 14 elements"},
      {nulls11 + "]", "invalid length 12, expected struct McpServerInput with 14 elements"},
      {R"(["fs",null,null,null,null])", "invalid length 5, expected struct McpServerInput with 14 elements"},
      {"null", "invalid type: null, expected struct McpServerInput"},
  });
}

TEST(UserSkillAndSubagentInput, Decoding) {
  test::expect_value_cases<UserSkillInput>({
      {"{}", UserSkillInput{}},
      {R"({"name":"x","extra":[1,2]})", [] {
         UserSkillInput s;
         s.name = "x";
         return s;
       }()},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"[null,null,null,null,null,null,null,null,null,null,null]", UserSkillInput{}},
      {"[null,null,null,null,null,null,null,null,null,null]", "invalid length 10, expected struct UserSkillInput with 12 elements"},
  });
  test::expect_value_cases<UserSubagentInput>({
      {"{}", UserSubagentInput{}},
      {R"({"maxTokens":4294967295})", [] {
         UserSubagentInput s;
         s.maxTokens = 4294967295u;
         return s;
       }()},
      {R"({"maxTokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"tools":["Read",7]})", "invalid type: integer `7`, expected a string"},
      {"[null,null,null,null,null,null,null,null,null,null]",
       "invalid length 10, expected struct UserSubagentInput with 11 elements"},
  });
}

TEST(McpConfig, ServerFile) {
  McpConfig files{"fs", "Files", std::nullopt, "stdio", "npx", {"-y", "x"}, {}, std::nullopt, {}, std::nullopt};
  McpConfig http{"fs", "Files", std::nullopt, "http", std::nullopt, {}, {}, std::nullopt, {}, std::nullopt};
  test::expect_text_cases<McpConfig>({
      {R"({"id":"fs","label":"Files","transport":"stdio","description":null,"command":"npx","args":["-y","x"],"env":{},"url":null,"headers":{}})",
       files},
      {R"(["fs","Files",null,"http"])", http},
      {R"({"id":"fs","label":"Files"})", "missing field `transport` at line 1 column 27"},
      {R"({"id":"fs","label":"Files","transport":"stdio","args":null})",
       "invalid type: null, expected a sequence at line 1 column 58"},
      {R"({"id":"fs","label":"Files","transport":"stdio"} x)", "trailing characters at line 1 column 49"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"(["fs","Files","stdio"])", "invalid length 3, expected struct McpConfig with 10 elements at line 1 column 22"},
      {R"(["fs","Files"])", "invalid length 2, expected struct McpConfig with 10 elements at line 1 column 14"},
      {R"(["fs"])", "invalid length 1, expected struct McpConfig with 10 elements at line 1 column 6"},
      {R"(["fs","Files",null,"http",null,[],{},null,{},null,1])", "trailing characters at line 1 column 51"},
      {"7", "invalid type: integer `7`, expected struct McpConfig at line 1 column 1"},
  });
}

TEST(CapabilityEncoders, LeaveOutWhatIsEmpty) {
  McpServer s;
  s.id = "fs";
  s.label = "Files";
  s.transport = "stdio";
  s.enabled = true;
  s.createdAt = "c";
  s.updatedAt = "u";
  EXPECT_EQ(to_json_text(serialize_mcp_server(s)),
            R"({"createdAt":"c","enabled":true,"id":"fs","label":"Files","scope":{"mode":"global","projects":[]},)"
            R"("transport":"stdio","updatedAt":"u"})");
  s.args = {"-y"};
  s.env = {{"K", "V"}};
  s.timeoutSeconds = 30;
  EXPECT_EQ(to_json_text(serialize_mcp_server(s)),
            R"({"args":["-y"],"createdAt":"c","enabled":true,"env":{"K":"V"},"id":"fs","label":"Files",)"
            R"("scope":{"mode":"global","projects":[]},"timeoutSeconds":30,"transport":"stdio","updatedAt":"u"})");

  UserSkill k;
  k.id = "k";
  k.name = "K";
  k.source = "imported";
  k.path = "/p";
  k.scope = ActivationScope{ActivationMode::projects, {"/a"}};
  EXPECT_EQ(to_json_text(serialize_user_skill(k)),
            R"({"createdAt":"","enabled":false,"id":"k","name":"K","path":"/p",)"
            R"("scope":{"mode":"projects","projects":["/a"]},"sizeBytes":0,"source":"imported","updatedAt":""})");
}

TEST(CapabilityStateFiles, Reading) {
  test::expect_text_cases<StateFile>({
      {"{}", StateFile{}},
      {R"({"values":{}})", StateFile{}},
      {"[]", StateFile{}},
      {R"({"version":2,"values":{"a":false}})", StateFile{{{"a", false}}}},
      {R"([{"a":true,"a":false}])", StateFile{{{"a", false}}}},
      {R"({"values":{"k":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 16"},
      {R"({"values":null})", "invalid type: null, expected a map at line 1 column 14"},
      {R"({"values":{},"values":{}})", "duplicate field `values` at line 1 column 21"},
      {R"({"values":{"k":true}} x)", "trailing characters at line 1 column 23"},
      {R"([{},{}])", "trailing characters at line 1 column 5"},
  });
  test::expect_text_cases<GroupStateFile>({
      {R"({"values":{"k":"Writing"}})", GroupStateFile{{{"k", "Writing"}}}},
      {R"({"values":{"k":true}})", "invalid type: boolean `true`, expected a string at line 1 column 19"},
  });
  const std::string key = R"({"kind":"mcp","level":"global","id":"fs")";
  test::expect_text_cases<StateKey>({
      {key + "}", StateKey{"mcp", "global", "fs", std::nullopt}},
      {key + R"(,"project_path":null})", StateKey{"mcp", "global", "fs", std::nullopt}},
      {key + R"(,"project_path":"/p"})", StateKey{"mcp", "global", "fs", "/p"}},
      {key + R"(,"extra":1})", StateKey{"mcp", "global", "fs", std::nullopt}},
      {R"({"kind":"mcp","level":"global"})", "missing field `id` at line 1 column 31"},
      {R"(["mcp","global","fs"])", StateKey{"mcp", "global", "fs", std::nullopt}},
      {R"(["mcp","global"])", "invalid length 2, expected struct StateKey with 4 elements at line 1 column 16"},
  });
  test::expect_text_cases<CapabilityIdentity>({
      {key + "}", CapabilityIdentity{"mcp", "global", "fs", std::nullopt}},
      {key + R"(,"extra":1})",
       "unknown field `extra`, expected one of `kind`, `level`, `id`, `project_path` at line 1 column 48"},
      {R"({"kind":"mcp","kind":"x"})", "duplicate field `kind` at line 1 column 20"},
  });
}

}  // namespace
}  // namespace host::records
