// The shared decode rules: kinds, presences, forms, error texts and the writer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/records/encoded_record.hpp"
#include "core/records/enumerations.hpp"
#include "record_cases.hpp"

namespace host::records {

// One member of every kind, in the order the array form reads them.
struct Kinds {
  std::int64_t i = 0;
  std::optional<std::uint64_t> u;
  std::optional<Usize> size;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint8_t> u8;
  std::optional<double> f;
  std::optional<bool> flag;
  std::optional<std::vector<std::string>> names;
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<Placement> placement;
  Json any;
  Tristate<std::uint64_t> timeout;
  std::string word = "none";
  friend bool operator==(const Kinds&, const Kinds&) = default;
};

template <>
struct RecordTraits<Kinds> {
  static constexpr std::string_view name = "Kinds";
  static inline const auto fields = std::tuple{
      required("i", &Kinds::i),
      optional("u", &Kinds::u),
      optional("size", &Kinds::size),
      optional("u32", &Kinds::u32),
      optional("u8", &Kinds::u8),
      optional("f", &Kinds::f),
      optional("flag", &Kinds::flag),
      optional("names", &Kinds::names),
      optional("labels", &Kinds::labels),
      optional("placement", &Kinds::placement),
      defaulted("any", &Kinds::any, Json(nullptr), needed),
      optional("timeout", &Kinds::timeout, may_end),
      defaulted("word", &Kinds::word, "none"),
  };
};

struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
template <>
struct RecordTraits<Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr bool strict = true;
  static inline const auto fields = std::tuple{};
};

// An optional member written as null when none, beside one left out when none.
struct Nullables {
  std::optional<std::string> path;
  std::optional<std::string> group;
  std::optional<std::int64_t> count;
  friend bool operator==(const Nullables&, const Nullables&) = default;
};

template <>
struct RecordTraits<Nullables> {
  static constexpr std::string_view name = "Nullables";
  static inline const auto fields = std::tuple{
      nullable("path", &Nullables::path),
      optional("group", &Nullables::group),
      nullable("count", &Nullables::count, may_end),
  };
};

// Records inside records and lists, a member left out at its default, and one that keeps
// undeclared members.
struct Holder {
  std::vector<Nullables> rows;
  Kinds kinds;
  std::optional<Kinds> spare;
  std::vector<std::string> tags;
  friend bool operator==(const Holder&, const Holder&) = default;
};

template <>
struct RecordTraits<Holder> {
  static constexpr std::string_view name = "Holder";
  static inline const auto fields = std::tuple{
      required("zRows", &Holder::rows),
      required("kinds", &Holder::kinds),
      optional("spare", &Holder::spare),
      unwritten_when_default(defaulted("tags", &Holder::tags, std::vector<std::string>{})),
  };
};

struct Keeper {
  std::string id;
  std::map<std::string, Json> rest;
  friend bool operator==(const Keeper&, const Keeper&) = default;
};

template <>
struct RecordTraits<Keeper> {
  static constexpr std::string_view name = "Keeper";
  static constexpr auto catch_all = &Keeper::rest;
  static inline const auto fields = std::tuple{required("id", &Keeper::id)};
};

namespace {

using test::Case;

Kinds with(auto&& change) {
  Kinds k;
  change(k);
  return k;
}

TEST(RecordCodec, KindsOnTheValuePath) {
  test::expect_value_cases<Kinds>({
      {R"({"i":-5})", with([](Kinds& k) { k.i = -5; })},
      {R"({"i":9223372036854775807,"u":18446744073709551615})", with([](Kinds& k) {
         k.i = std::numeric_limits<std::int64_t>::max();
         k.u = std::numeric_limits<std::uint64_t>::max();
       })},
      {R"({"i":-9223372036854775808})", with([](Kinds& k) { k.i = std::numeric_limits<std::int64_t>::min(); })},
      {R"({"i":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"i":-9223372036854775809})", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {R"({"i":0,"u":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"i":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"i":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"i":-0})", "invalid type: floating point `-0.0`, expected i64"},
      {R"({"i":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"i":null})", "invalid type: null, expected i64"},
      {R"({"i":0,"u":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"i":0,"u":true})", "invalid type: boolean `true`, expected u64"},
      {R"({"i":0,"size":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"i":0,"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"i":0,"u32":4294967295,"u8":255})", with([](Kinds& k) {
         k.u32 = 4294967295u;
         k.u8 = 255;
       })},
      {R"({"i":0,"u8":256})", "invalid value: integer `256`, expected u8"},
      {R"({"i":0,"f":3})", with([](Kinds& k) { k.f = 3.0; })},
      {R"({"i":0,"f":-0})", with([](Kinds& k) { k.f = -0.0; })},
      {R"({"i":0,"f":"1.5"})", "invalid type: string \"1.5\", expected f64"},
      {R"({"i":0,"flag":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"i":0,"names":[]})", with([](Kinds& k) { k.names = std::vector<std::string>{}; })},
      {R"({"i":0,"names":["a",1,true]})", "invalid type: integer `1`, expected a string"},
      {R"({"i":0,"names":{}})", "invalid type: map, expected a sequence"},
      {R"({"i":0,"labels":{"b":"2","a":"1"}})", with([](Kinds& k) {
         k.labels = std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}};
       })},
      {R"({"i":0,"labels":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"i":0,"labels":[]})", "invalid type: sequence, expected a map"},
      {R"({"i":0,"placement":"after"})", with([](Kinds& k) { k.placement = Placement::after; })},
      {R"({"i":0,"any":null,"timeout":null})", with([](Kinds& k) { k.timeout = Tristate<std::uint64_t>::null(); })},
      {R"({"i":0,"timeout":30,"any":[1]})", with([](Kinds& k) {
         k.timeout = Tristate<std::uint64_t>::of(30);
         k.any = Json::array({1});
       })},
      {R"({"i":0,"word":null})", "invalid type: null, expected a string"},
      // A wrong value wins over a missing member; of two wrong values the first name in byte order.
      {R"({"u":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"u8":-1,"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"I":1})", "missing field `i`"},
      {R"(["x"])", "invalid type: string \"x\", expected i64"},
      {R"([1])", "invalid length 1, expected struct Kinds with 13 elements"},
      {R"([1,null,null,null,null,null,null,null,null,null,null])", with([](Kinds& k) { k.i = 1; })},
      {R"([1,null,null,null,null,null,null,null,null,null,{},7,"w"])", with([](Kinds& k) {
         k.i = 1;
         k.any = Json::object();
         k.timeout = Tristate<std::uint64_t>::of(7);
         k.word = "w";
       })},
      {R"([1,null,null,null,null,null,null,null,null,null,{},7,"w",0])", "invalid length 14, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct Kinds"},
      {"\"a\\\"b\\\\c\\u0000\\u007f\\u200b\\u0301'\\u00e9\"",
       "invalid type: string \"a\\\"b\\\\c\\0\\u{7f}\\u{200b}\\u{301}'\xc3\xa9\", expected struct Kinds"},
  });
}

TEST(RecordCodec, StrictRecordWithoutMembers) {
  test::expect_value_cases<Empty>({
      {"{}", Empty{}},
      {R"({"x":1})", "unknown field `x`, there are no fields"},
      {"[]", Empty{}},
      {"[1]", "invalid length 1, expected fewer elements in array"},
  });
}

TEST(RecordCodec, TextPathPlacesErrors) {
  test::expect_text_cases<Kinds>({
      {R"({"i":1,"i":2})", "duplicate field `i` at line 1 column 10"},
      {R"({"i":1,"u":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"u":1})", "missing field `i` at line 1 column 7"},
      {R"({"u":1, "i":"x"})", "invalid type: string \"x\", expected i64 at line 1 column 15"},
      {"{\"i\":1,\n \"names\":[\"a\",\n2]}", "invalid type: integer `2`, expected a string at line 3 column 1"},
      {R"({"i":1,"placement":{"after":null}})", with([](Kinds& k) {
         k.i = 1;
         k.placement = Placement::after;
       })},
      {R"({"i":1,"placement":{"after":null,"before":null}})", "expected value at line 1 column 33"},
      {R"({"i":1,"placement":{"after":1}})", "invalid type: integer `1`, expected unit at line 1 column 29"},
      {R"({"i":1,"placement":5})", "expected value at line 1 column 20"},
      {R"({"i":1,"placement":"up"})", "unknown variant `up`, expected `before` or `after` at line 1 column 23"},
      {R"([1,null,null,null,null,null,null,null,null,null,null] x)", "trailing characters at line 1 column 55"},
      {R"([1,null])", "invalid length 2, expected struct Kinds with 13 elements at line 1 column 8"},
      {R"({"i":1,"any":{"k":[1,2,{"z":-0}]}})", with([](Kinds& k) {
         k.i = 1;
         k.any = Json{{"k", Json::array({1, 2, Json{{"z", -0.0}}})}};
       })},
  });
}

TEST(RecordCodec, NestingBudgetOnTheTextPath) {
  auto nest = [](int depth) {
    return R"({"i":1,"any":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(decode_text<Kinds>(nest(127)).has_value());
  auto over = decode_text<Kinds>(nest(128));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "recursion limit exceeded at line 1 column 140");
  // Skipped members have no limit.
  std::string deep = R"({"i":1,"skipped":)" + std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_TRUE(decode_text<Kinds>(deep).has_value());
}

TEST(RecordCodec, EncoderLeavesAbsentMembersOut) {
  Kinds k;
  k.i = 2;
  k.placement = Placement::before;
  k.timeout = Tristate<std::uint64_t>::null();
  EXPECT_EQ(to_json_text(encode(k)), R"({"any":null,"i":2,"placement":"before","timeout":null,"word":"none"})");
  auto back = decode_text<Kinds>(to_json_text(encode(k)));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(*back == k);
}

TEST(RecordCodec, NullableMembersAreWrittenAsNull) {
  const std::pair<Nullables, std::string> cases[] = {
      {{}, R"({"count":null,"path":null})"},
      {{"/p", std::nullopt, std::nullopt}, R"({"count":null,"path":"/p"})"},
      {{std::nullopt, "g", 0}, R"({"count":0,"group":"g","path":null})"},
      {{"", "", -1}, R"({"count":-1,"group":"","path":""})"},
  };
  for (const auto& [record, text] : cases) {
    EXPECT_EQ(to_json_text(encode(record)), text);
    auto back = decode_text<Nullables>(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(*back == record) << text;
  }
  // Decoding is that of any optional member: absent, null or a value; the array form keeps
  // its ends.
  test::expect_value_cases<Nullables>({
      {"{}", Nullables{}},
      {R"(["/p",null])", Nullables{"/p", std::nullopt, std::nullopt}},
      {R"(["/p"])", "invalid length 1, expected struct Nullables with 3 elements"},
      {R"({"path":1})", "invalid type: integer `1`, expected a string"},
  });
}

TEST(RecordCodec, EncodedTextIsTheEncodedValuesText) {
  Kinds all;
  all.i = std::numeric_limits<std::int64_t>::min();
  all.u = std::numeric_limits<std::uint64_t>::max();
  all.size = 7;
  all.u32 = 4294967295u;
  all.u8 = 255;
  all.f = 0.1 + 0.2;
  all.flag = false;
  all.names = std::vector<std::string>{"a\"b", "", "\xc3\xa9\n"};
  all.labels = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  all.placement = Placement::after;
  all.any = Json::parse(R"({"z":[1.0,null],"a":{}})");
  all.timeout = Tristate<std::uint64_t>::of(0);
  all.word = "";
  Kinds given_null;
  given_null.timeout = Tristate<std::uint64_t>::null();
  given_null.f = -0.0;

  const auto same = [](const auto& record) {
    const Json text = encode_as_text(record);
    ASSERT_TRUE(is_encoded_text(text));
    const auto& bytes = text.get_binary();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), to_json_text(encode(record)));
  };
  for (const Kinds& k : {Kinds{}, all, given_null}) same(k);
  for (const Nullables& n : {Nullables{}, Nullables{"/p", std::nullopt, 3}}) same(n);
  same(Holder{});
  same(Holder{{Nullables{}, Nullables{"/q", "g", -1}}, all, given_null, {"t"}});
  same(Keeper{"k", {{"a", 1}, {"zz", Json::array()}}});
  same(Empty{});
}

TEST(JsonWriter, NumberAndStringForms) {
  const std::pair<Json, std::string> cases[] = {
      {Json(1.0), "1.0"},
      {Json(0.5), "0.5"},
      {Json(-0.0), "-0.0"},
      {Json(1e21), "1e21"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1e16), "1e16"},
      {Json(123456789012345680.0), "1.2345678901234568e17"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "0.00001"},
      {Json(0.000001), "1e-6"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json("q\"b\\s/\b\f\n\r\t\x01\x7f\xc3\xa9"), R"("q\"b\\s/\b\f\n\r\t\u0001)" "\x7f\xc3\xa9\""},
      {Json::parse(R"({"b":[true,null,{}],"a":{"z":1,"A":2}})"), R"({"a":{"A":2,"z":1},"b":[true,null,{}]})"},
      // Text written before is copied as it stands, wherever it sits; other bytes are no value.
      {Json{{"session", encoded_text({'{', '"', 'x', '"', ':', '1', '}'})}}, R"({"session":{"x":1}})"},
      {Json::array({Json::binary({1, 2}), Json::binary({'[', ']'}, 7)}), "[null,null]"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(to_json_text(value), text);
    EXPECT_EQ(json_text_size(value), text.size()) << text;
    std::string released;
    append_json_text_releasing(released, Json(value));
    EXPECT_EQ(released, text);
  }
}

TEST(JsonReader, ReadsBackWhatTheWriterWrites) {
  for (const char* text : {"-0.0", "1e21", "0.30000000000000004", "5e-324", "1.7976931348623157e308",
                           R"({"a":[1,-2,"\u0001x"],"b":{}})"}) {
    auto v = parse_json(text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(to_json_text(*v), text);
  }
  auto neg_zero = parse_json("-0");
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_TRUE(neg_zero->is_number_float());
  EXPECT_TRUE(std::signbit(neg_zero->get<double>()));
}

TEST(ActivationScope, Decoding) {
  using S = ActivationScope;
  const auto global = S{ActivationMode::global, {}};
  test::expect_value_cases<S>({
      {R"({"mode":"global"})", global},
      {R"({"mode":"projects","projects":["/p"]})", S{ActivationMode::projects, {"/p"}}},
      {R"({"mode":"global","extra":1})", global},
      {"{}", "missing field `mode`"},
      {R"({"projects":[]})", "missing field `mode`"},
      {R"({"mode":"projects","projects":null})", "invalid type: null, expected a sequence"},
      {R"({"mode":"global","projects":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"mode":"Global"})", "unknown variant `Global`, expected `global` or `projects`"},
      {R"({"mode":{"projects":null}})", S{ActivationMode::projects, {}}},
      {R"({"mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"mode":{"global":null,"projects":null}})", "invalid value: map, expected map with a single key"},
      {R"({"mode":{"global":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"mode":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"projects":5,"mode":7})", "invalid type: integer `7`, expected string or map"},
      {R"("global")", "invalid type: string \"global\", expected struct ActivationScope"},
      {R"(["global"])", global},
      {"[]", "invalid length 0, expected struct ActivationScope with 2 elements"},
      {R"(["global",[],1])", "invalid length 3, expected fewer elements in array"},
  });
}

TEST(Enumerations, NamesAndRefusals) {
  EXPECT_EQ(decode_value<ProjectCategory>(Json::parse(R"({"organization":null})")), ProjectCategory::organization);
  EXPECT_EQ(decode_value<ProjectCategory>(Json("Organization")).error(),
            "unknown variant `Organization`, expected one of `local`, `remote`, `organization`");
  EXPECT_EQ(decode_value<SyncMode>(Json("backup")), SyncMode::backup);
  EXPECT_EQ(decode_value<SuggestionAction>(Json(5)).error(), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(decode_value<Placement>(Json::array()).error(), "invalid type: sequence, expected string or map");
  EXPECT_EQ(to_json_text(encode(ProjectCategory::remote)), "\"remote\"");
}

}  // namespace
}  // namespace host::records
