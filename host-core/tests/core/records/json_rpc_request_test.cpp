// The request envelope: accepted lines and the exact refusal of each bad one.
#include <gtest/gtest.h>

#include <string>

#include "core/records/json_rpc_request.hpp"

namespace host::records {
namespace {

using nlohmann::json;

// Parses single request lines into an id, a method and params, and pins both the accepted forms
// and the exact refusals. A line is either an object or a three-element array in the order id,
// method, params. Members that are not read into the record are skipped, but their syntax is still
// checked. Numeric ids also keep their source text, and nesting is limited only for values that
// are kept.
struct Accepted {
  std::string line;
  // Empty both when the id is absent and when it is null; the two cannot be told apart after
  // parsing.
  std::optional<json> id;
  std::string method;
  // Null params also count as absent, while an empty object is kept as an object.
  std::optional<json> params;
};

TEST(JsonRpcRequest, AcceptedLines) {
  const Accepted cases[] = {
      {R"({"method":"app.health"})", std::nullopt, "app.health", std::nullopt},
      {R"({"jsonrpc":"2.0","id":7,"method":"app.health","params":{}})", json(7), "app.health", json::object()},
      {R"({"id":"a","method":"x","jsonrpc":1})", json("a"), "x", std::nullopt},
      {R"({"id":null,"method":"x"})", std::nullopt, "x", std::nullopt},
      {R"({"id":1,"method":"x","params":null})", json(1), "x", std::nullopt},
      {R"([1,"app.health",null])", json(1), "app.health", std::nullopt},
      {R"([null,"m",[1,{"a":true}]])", std::nullopt, "m", json::parse(R"([1,{"a":true}])")},
      {R"({"id":[1,2],"method":"m","params":{"k":-3}})", json::parse("[1,2]"), "m", json::parse(R"({"k":-3})")},
      {R"({"id":1.5,"method":"m"})", json(1.5), "m", std::nullopt},
      {" \t{\"method\" : \"m\" } \r\n", std::nullopt, "m", std::nullopt},
      {R"({"method":"a\u00e9\ud83d\ude00"})", std::nullopt, "a\xc3\xa9\xf0\x9f\x98\x80", std::nullopt},
      {R"({"x":{"deep":[[[{}]]]},"method":"m","x":1})", std::nullopt, "m", std::nullopt},
      {R"({"params":{"a":1,"a":2},"method":"m"})", std::nullopt, "m", json::parse(R"({"a":2})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse_json_rpc_request(c.line);
    ASSERT_TRUE(got.has_value()) << got.error();
    // The parsed id wraps its JSON value together with the number text, so the value is unwrapped
    // before it is compared.
    EXPECT_EQ(got->id ? std::optional<json>(got->id->value) : std::nullopt, c.id);
    EXPECT_EQ(got->method, c.method);
    EXPECT_EQ(got->params, c.params);
  }
}

TEST(JsonRpcRequest, NumericIdsKeepTheirText) {
  struct Case {
    std::string id;
    std::string text;  // empty: not a number
  };
  // 18446744073709551616 is 2^64, too large for a 64-bit integer, and `1.50` would lose its zero
  // as a double; only the kept text can repeat such ids exactly. A number inside an array id does
  // not count, so `[1.0]` has no text.
  const Case cases[] = {
      {"18446744073709551616", "18446744073709551616"}, {"1e3", "1e3"},   {"-0", "-0"},
      {"1.50", "1.50"},     {"7", "7"},   {"-12E-1", "-12E-1"}, {"\"7\"", ""}, {"[1.0]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Each id is tried in both forms. The space after it in the object must not become part of the
    // text.
    for (const auto& line : {"{\"id\": " + c.id + " ,\"method\":\"m\"}", "[" + c.id + ",\"m\",null]"}) {
      auto got = parse_json_rpc_request(line);
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_TRUE(got->id);
      EXPECT_EQ(got->id->number_text, c.text);
    }
  }
}

TEST(JsonRpcRequest, RefusedLines) {
  // Columns count from 1 and show how far the parser had read. A scalar of the wrong type is read
  // to its end, so null in `method` reports column 14, but a list or map is refused before its
  // bracket, at column 10. A repeated `method` is refused before its colon, even if the new value
  // has the wrong type. The `[1,]` under `jsonrpc` fails although that value is skipped. After a
  // newline the column starts again, as the last case shows.
  const std::pair<std::string, std::string> cases[] = {
      {R"([1,"app.health"])", "invalid length 2, expected struct JsonRpcRequest with 3 elements at line 1 column 16"},
      {"[]", "invalid length 0, expected struct JsonRpcRequest with 3 elements at line 1 column 2"},
      {"{}", "missing field `method` at line 1 column 2"},
      {R"({"METHOD":"x"})", "missing field `method` at line 1 column 14"},
      {R"({"method":"a","method":"b"})", "duplicate field `method` at line 1 column 22"},
      {R"({"method":"a","method" :"b"})", "duplicate field `method` at line 1 column 23"},
      {R"({"method":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"method":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"method":[1]})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"method":{}})", "invalid type: map, expected a string at line 1 column 10"},
      {R"({"method":-1.5e3})", "invalid type: floating point `-1500.0`, expected a string at line 1 column 16"},
      {R"({"method":true})", "invalid type: boolean `true`, expected a string at line 1 column 14"},
      {"5", "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
      {R"("x\ty")", "invalid type: string \"x\\ty\", expected struct JsonRpcRequest at line 1 column 6"},
      {"null", "invalid type: null, expected struct JsonRpcRequest at line 1 column 4"},
      {R"({"method":"a"} {})", "trailing characters at line 1 column 16"},
      {R"({"method":"a",})", "trailing comma at line 1 column 15"},
      {R"([1,"a",null,])", "trailing comma at line 1 column 13"},
      {R"([1,"a",null,4])", "trailing characters at line 1 column 13"},
      {R"([1,"a",null)", "EOF while parsing a list at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {R"({"method")", "EOF while parsing an object at line 1 column 9"},
      {R"({"method" "a"})", "expected `:` at line 1 column 11"},
      {R"({"method":"a" "id":1})", "expected `,` or `}` at line 1 column 15"},
      {R"({method:1})", "key must be a string at line 1 column 2"},
      {R"({"method":"a)", "EOF while parsing a string at line 1 column 12"},
      {R"({"method":"a\q"})", "invalid escape at line 1 column 14"},
      {R"({"method":"a\u12x4"})", "invalid escape at line 1 column 17"},
      {R"({"method":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 17"},
      {R"({"method":"\ud800x"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"method":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 23"},
      {"{\"method\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"method\":\"a\xff\"}", "invalid unicode code point at line 1 column 13"},
      {R"({"id":01,"method":"m"})", "invalid number at line 1 column 8"},
      {R"({"id":-,"method":"m"})", "invalid number at line 1 column 8"},
      {R"({"id":1.,"method":"m"})", "invalid number at line 1 column 9"},
      {R"({"id":1e400,"method":"m"})", "number out of range at line 1 column 11"},
      {R"({"id":[1,],"method":"m"})", "trailing comma at line 1 column 10"},
      {R"({"id":[1 2],"method":"m"})", "expected `,` or `]` at line 1 column 10"},
      {R"({"jsonrpc":[1,],"method":"m"})", "trailing comma at line 1 column 15"},
      {R"({"jsonrpc":{"a" 1},"method":"m"})", "expected `:` at line 1 column 17"},
      {"{\"method\":\"m\",\n\"method\":1}", "duplicate field `method` at line 2 column 8"},
  };
  for (const auto& [line, error] : cases) {
    SCOPED_TRACE(line);
    auto got = parse_json_rpc_request(line);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), error);
  }
}

// Arrays and objects in turn, `depth` containers open at the innermost value.
std::string nested(int depth) {
  std::string s;
  // Even levels open an array and odd ones an object, so a depth of 3 gives `[{"k":[0]}]`.
  for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += "0";
  // Runs from the innermost level outwards, so that each bracket matches the one opened at the
  // same index.
  for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
  return s;
}

TEST(JsonRpcRequest, NestingBudgetCountsOnlyValuesReadIntoTheRecord) {
  // The request's own object is the first level.
  EXPECT_TRUE(parse_json_rpc_request(R"({"method":"m","params":)" + nested(126) + "}").has_value());
  // The request's object and 126 brackets make 127 levels, which pass; the 127th bracket opens
  // level 128 and is refused. The text before the brackets is 23 characters long, so that bracket
  // stands at column 23 + 127 = 150.
  auto over = parse_json_rpc_request(R"({"method":"m","params":)" + std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "recursion limit exceeded at line 1 column 150");
  // The request's own array counts as a level too: 1 + 127 is again 128, this time inside the id.
  auto in_id = parse_json_rpc_request("[" + nested(127) + ",\"m\",null]");
  ASSERT_FALSE(in_id.has_value());
  EXPECT_TRUE(in_id.error().starts_with("recursion limit exceeded")) << in_id.error();
  // Skipped values have no depth limit at all.
  auto skipped = parse_json_rpc_request(R"({"jsonrpc":)" + nested(300) + R"(,"method":"m"})");
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  // A skip that called itself once per level would need 100000 nested calls here, so skipping must
  // keep track of open containers without recursion.
  auto deep = parse_json_rpc_request(R"({"jsonrpc":)" + nested(100000) + R"(,"method":"m"})");
  EXPECT_TRUE(deep.has_value());
}

}  // namespace
}  // namespace host::records
