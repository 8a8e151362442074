// The reader of rg's --json lines against the same lines read as whole JSON values: the
// members Grep uses must come out the same, and text that is not one object reads as none.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/ripgrep/events.hpp"

namespace host::tools::ripgrep_detail {
namespace {

// The members as a value tree gives them.
struct Members {
  std::optional<std::string> path, text, bytes;
  std::uint64_t line_number = 0;
};

std::optional<Members> through_value_tree(std::string_view line) {
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (!v.is_object() || !v.contains("type") || v["type"] != "match") return std::nullopt;
  Members e;
  const auto data = v.value("data", nlohmann::json());
  if (!data.is_object()) return e;
  auto text_of = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    if (!o.is_object() || !o.contains(key) || !o[key].is_string()) return std::nullopt;
    return o[key].get<std::string>();
  };
  e.path = text_of(data.value("path", nlohmann::json()), "text");
  e.text = text_of(data.value("lines", nlohmann::json()), "text");
  e.bytes = text_of(data.value("lines", nlohmann::json()), "bytes");
  if (data.contains("line_number") && data["line_number"].is_number_unsigned()) e.line_number = data["line_number"];
  return e;
}

// A skipped member nested `depth` containers deep, alternating arrays and objects; with
// `wrong_closer` one closer deep inside is the other kind.
std::string nested_line(int depth, bool wrong_closer) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    const bool array = i % 2 == 0;
    open += array ? "[" : "{\"k\":";
    close.insert(0, (wrong_closer && i == depth - 3) ? (array ? "}" : "]") : (array ? "]" : "}"));
  }
  return R"({"type":"match","data":{"path":{"text":"deep"},"x":)" + open + "1" + close + "}}";
}

TEST(RgEvents, AgreesWithTheValueTree) {
  std::vector<std::string> lines = {
      R"({"type":"match","data":{"path":{"text":"src/a.cc"},"lines":{"text":"int x;\n"},"line_number":12,)"
      R"("absolute_offset":100,"submatches":[{"match":{"text":"x"},"start":4,"end":5}]}})",
      R"({"type":"begin","data":{"path":{"text":"a"}}})",
      R"({"data":{"path":{"text":"first"},"line_number":3},"type":"match"})",  // members in any order
      R"(  {"type" : "match" , "data" : { "path" : { "text" : "sp" } } }  )",
      R"({"type":"match","data":{"path":{"text":"a\"b\\c\/d\u00e9\ud83d\ude00\n\t"},"lines":{"text":"\u0000x\b\f\r"}}})",
      R"({"type":"match","data":{"path":{"bytes":"YQ=="},"lines":{"bytes":"/w=="}}})",
      R"({"type":"match","data":{"path":{"text":"p"},"lines":{"text":5,"bytes":"YQ=="}}})",
      R"({"type":"match","data":{"path":{"text":"p"},"line_number":-1}})",
      R"({"type":"match","data":{"path":{"text":"p"},"line_number":1.0}})",
      R"({"type":"match","data":{"path":{"text":"p"},"line_number":1e2}})",
      R"({"type":"match","data":{"path":{"text":"p"},"line_number":18446744073709551615}})",
      R"({"type":"match","data":{"path":{"text":"p"},"line_number":18446744073709551616}})",
      R"({"type":"match","data":{"path":{"text":"p"},"line_number":"7"}})",
      R"({"type":"match","data":{"path":{"text":"p"},"line_number":null,"x":[true,false,null,{},[],[{"a":[1]}]]}})",
      R"({"type":"match","type":"end","data":{"path":{"text":"p"}}})",  // the last member counts
      R"({"type":"end","type":"match","data":{"path":{"text":"old"}},"data":{"path":{"text":"new"}}})",
      R"({"type":"match","data":{"path":{"text":"p","text":7}}})",
      R"({"type":"match","data":[1,2]})",
      R"({"type":"match","data":{"path":"flat"}})",
      R"({"typ\u0065":"match","data":{"p\u0061th":{"text":"escaped keys"}}})",
      R"({"type":"MATCH","data":{"path":{"text":"p"}}})",
      // Not JSON, or not one object: none.
      R"({"type":"match","data":{"path":{"text":"p"}})",
      R"({"type":"match","data":{"path":{"text":"p"}}} x)",
      R"({"type":"match","data":{"path":{"text":"p"}},})",
      R"({"type":"match","data":{"path":{"text":"p"},"line_number":01}})",
      R"({"type":"match","data":{"path":{"text":"p"},"line_number":1.}})",
      R"({"type":"match","data":{"path":{"text":"\ud800"}}})",
      R"({"type":"match","data":{"path":{"text":"\udc00"}}})",
      R"({"type":"match","data":{"path":{"text":"\x"}}})",
      "{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"tab\there\"}}}",
      R"({"type":"match","data":{"path":{"text":"p"},"x":[1,]}})",
      R"({"type":"match","data":{"path":{"text":"p"},"x":tru}})",
      R"(["type","match"])",
      "",
  };
  // Around the depth where the reader stops keeping its containers inline.
  for (int depth : {15, 16, 17, 18, 40}) {
    lines.push_back(nested_line(depth, false));
    lines.push_back(nested_line(depth, true));
  }
  MatchEventReader reader;  // one for all lines: nothing of one line may stay for the next
  for (const std::string& line : lines) {
    const bool read = reader.read(line);
    const MatchEvent& got = reader.event();
    auto want = through_value_tree(line);
    ASSERT_EQ(read, want.has_value()) << line;
    if (!read) continue;
    auto as_optional = [](bool has, const std::string& s) { return has ? std::optional<std::string>(s) : std::nullopt; };
    EXPECT_EQ(as_optional(got.has_path, got.path), want->path) << line;
    EXPECT_EQ(as_optional(got.has_text, got.text), want->text) << line;
    EXPECT_EQ(as_optional(got.has_bytes, got.bytes), want->bytes) << line;
    EXPECT_EQ(got.line_number, want->line_number) << line;
  }
}

}  // namespace
}  // namespace host::tools::ripgrep_detail
