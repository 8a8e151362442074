/*
 * Checks the JSON tool definitions that build_tool_definitions produces, both their shape and
 * their wording. The first test walks each schema for unexpected keywords and pins order, risks
 * and required parameters; the second looks for the limits quoted in the descriptions. Both build
 * the definitions afresh and pick tools out by name through find.
 */
#include <gtest/gtest.h>

#include <set>

#include "tools/definitions/definitions.hpp"

namespace host::tools {
namespace {

using nlohmann::json;

// An unknown name gives a null value, so a renamed tool fails in the checks that follow, for
// example when its description is taken as a string.
json find(const json& defs, const std::string& name) {
  for (const auto& d : defs)
    if (d["name"] == name) return d;
  return json();
}

// Every key a schema may use; `properties` maps names to schemas.
void expect_only_allowed_keywords(const json& schema, const std::string& where) {
  // A schema keyword added to any tool has to be listed here too.
  static const std::set<std::string> allowed = {"type",     "description", "properties", "required",
                                                "additionalProperties", "enum", "minimum", "minLength",
                                                "maxItems", "items"};
  for (const auto& [key, value] : schema.items()) {
    EXPECT_TRUE(allowed.contains(key)) << where << " uses " << key;
    // The keys below this one are parameter names, not keywords, so only their values are checked.
    // Grep's parameter "pattern" passes although "pattern" is not in the allowed set.
    if (key == "properties") {
      for (const auto& [name, sub] : value.items()) expect_only_allowed_keywords(sub, where + "." + name);
    }
    if (key == "items") expect_only_allowed_keywords(value, where + ".items");
  }
}

TEST(ToolDefinitions, StableOrderedAndSortedOnTheWire) {
  json defs = build_tool_definitions();
  // Two builds must give the same bytes, not just equal values.
  EXPECT_EQ(defs.dump(), build_tool_definitions().dump());
  ASSERT_EQ(defs.size(), 7u);
  std::vector<std::string> risks;
  for (const auto& d : defs) {
    EXPECT_EQ(d.size(), 4u);
    // Object keys are kept sorted, so description comes before name, parameters and risk.
    EXPECT_TRUE(d.dump().starts_with(R"({"description":)"));
    EXPECT_EQ(d["description"].get<std::string>().find('\n'), std::string::npos);
    expect_only_allowed_keywords(d["parameters"], d["name"]);
    risks.push_back(d["risk"]);
  }
  // Risks are gathered in list order, so this also fixes that the four low-risk tools precede the
  // three high-risk ones.
  EXPECT_EQ(risks, (std::vector<std::string>{"low", "low", "low", "low", "high", "high", "high"}));

  json grep = find(defs, "Grep")["parameters"];
  std::vector<std::string> order;
  for (const auto& [k, v] : grep["properties"].items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"caseInsensitive", "headLimit", "include", "outputMode", "path", "pattern"}));
  // Arrays compare element by element, so the order of required names counts as well.
  EXPECT_EQ(grep["required"], json({"pattern"}));
  EXPECT_EQ(grep["properties"]["caseInsensitive"], json({{"type", "boolean"}}));
  EXPECT_EQ(grep["properties"]["pattern"]["description"], "PCRE2-regex pattern matched per line");

  json todo = find(defs, "TodoWrite")["parameters"];
  EXPECT_EQ(todo["additionalProperties"], false);
  // The expected prefix is exactly 15 characters long, which is where the cut comes from.
  EXPECT_EQ(todo["properties"]["todos"].dump().substr(0, 15), R"({"description":)");
  EXPECT_FALSE(todo["properties"]["todos"]["items"].contains("additionalProperties"));
  EXPECT_EQ(todo["properties"]["todos"]["items"]["required"], json({"content", "status"}));
  for (const auto& d : defs) {
    if (d["name"] == "TodoWrite") continue;
    EXPECT_FALSE(d["parameters"].contains("additionalProperties")) << d["name"];
  }
  EXPECT_EQ(find(defs, "Bash")["parameters"]["properties"].size(), 1u);
}

// These sentences quote numbers, so changing a limit in the text means changing it here.
TEST(ToolDefinitions, TextsCarryTheToolLimits) {
  json defs = build_tool_definitions();
  auto text = [&](const char* name) { return find(defs, name)["description"].get<std::string>(); };
  EXPECT_NE(text("Read").find("Returns at most 2000 lines (128KB) starting at `offset`; lines longer than 16384 "
                              "characters are cut."),
            std::string::npos);
  // This limit is stated in the parameter's own description, not the tool's.
  EXPECT_EQ(find(defs, "Read")["parameters"]["properties"]["limit"]["description"], "Lines to read (default 2000, max 4000)");
  EXPECT_NE(text("Glob").find("(default 100, max 1000)"), std::string::npos);
  EXPECT_NE(text("Grep").find("(default 200, hard budget 128KB) and cuts matching lines at 16384 characters"),
            std::string::npos);
  EXPECT_NE(text("Grep").find(R"(`outputMode: "filesWithMatches"`)"), std::string::npos);
  EXPECT_NE(text("Bash").find("stdout keeps its first 96KB, stderr its last 96KB"), std::string::npos);
  // The dash is U+2013; a plain hyphen in the text would not match.
  EXPECT_NE(text("Edit").find("lines N\u2013M"), std::string::npos);
  EXPECT_NE(text("TodoWrite").find("`in_progress` \u2014 later"), std::string::npos);
}

}  // namespace
}  // namespace host::tools
