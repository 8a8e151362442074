/*
 * Checks the rules for provider headers, model bindings and the config_json document without a
 * database or files. Reading tends to be lenient, dropping or replacing bad entries, while the
 * checks and writers return an error whose exact text is compared. The small helpers build
 * bindings and configs with just the members a case needs, so everything else is left at its
 * default.
 */
#include <gtest/gtest.h>

#include "domain/providers/catalog.hpp"
#include "domain/providers/credentials.hpp"

namespace host::providers {
namespace {

using credentials::Headers;
using records::ModelBinding;

ModelBinding binding(std::string id, std::optional<std::string> alias = std::nullopt) {
  ModelBinding b;
  b.id = std::move(id);
  b.alias = std::move(alias);
  return b;
}

credentials::InitialConfig config() { return {}; }

// Folds the three results of check_header into one string: the error text, "ignored" for an entry
// that is dropped without error, or name=value after clean-up.
std::string header_outcome(std::string_view name, std::string_view value) {
  auto r = credentials::check_header(name, value);
  if (!r) return r.error();
  if (!*r) return "ignored";
  return (*r)->first + "=" + (*r)->second;
}

TEST(HeaderRules, OneEntryIsTrimmedFoldedOrRefusedByTheFirstRuleThatApplies) {
  // One over the longest name allowed, which the 256-character case below just meets.
  const std::string nl_long(257, 'a');
  // The rows also fix the borders between rules: a blank name with a blank value is ignored, but a
  // blank name with a value is an error. Names may start with a digit but not a dash. The index in
  // a message counts characters from 0, so the control character after "abc" is at 3. Fullwidth
  // letters and the ideographic space are folded to ASCII before the Latin-1 rule is applied.
  struct Case {
    std::string name, value, outcome;
  } cases[] = {
      {" ", " ", "ignored"},
      {"", "v", "HEADERS_INVALID: header name is required"},
      {"\xef\xbb\xbf X-A ", " v ", "X-A=v"},
      {"X A", "v", "HEADERS_INVALID: header name \"X A\" is not allowed"},
      {std::string(256, 'a'), "v", std::string(256, 'a') + "=v"},
      {nl_long + "\n", "v", "HEADERS_INVALID: header name is too long"},
      {"x", std::string(4097, 'v'), "HEADERS_INVALID: header value is too long"},
      {"x", std::string(4096, 'v'), "x=" + std::string(4096, 'v')},
      {"x", "a\nb", "HEADERS_INVALID: must not contain CR or LF"},
      {"x_y", "v", "HEADERS_INVALID: header name \"x_y\" is not allowed"},
      {"-x", "v", "HEADERS_INVALID: header name \"-x\" is not allowed"},
      {"1x--", "v", "1x--=v"},
      {"Proxy-Authorization", "v", "HEADERS_INVALID: header \"Proxy-Authorization\" is reserved"},
      {"HOST", "v", "HEADERS_INVALID: header \"HOST\" is reserved"},
      {"cookie2", "v", "cookie2=v"},
      {"x", "abc\x07", "HEADERS_INVALID: header \"x\" value has U+0007 at character index 3; header values must be "
                       "printable Latin-1"},
      {"x", "\xe2\x82\xac", "HEADERS_INVALID: header \"x\" value has \xe2\x82\xac (U+20AC) at character index 0; "
                            "header values must be printable Latin-1"},
      {"x", "\tcaf\xc3\xa9", "x=caf\xc3\xa9"},
      {"x", "a\xe3\x80\x80\xef\xbc\xa1", "x=a A"},
      {"x", "  ", "ignored"},
  };
  for (const auto& c : cases) EXPECT_EQ(header_outcome(c.name, c.value), c.outcome) << c.name;
  // 4096 fullwidth letters take 12288 bytes yet pass, so the limit is not measured in raw UTF-8
  // bytes.
  std::string wide;
  for (int i = 0; i < 4096; ++i) wide += "\xef\xbc\xa1";
  EXPECT_EQ(header_outcome("x", wide), "x=" + std::string(4096, 'A'));
}

TEST(HeaderRules, TheStrictCheckRefusesDuplicatesAndCountsWhileTheCleanUpKeepsTheLater) {
  // The keys differ only in case: the map holds both, but they name one header.
  Headers map{{"X-Trace", "a"}, {"x-trace", "b"}};
  EXPECT_EQ(credentials::validate_headers(map).error(), "HEADERS_INVALID: duplicate header \"x-trace\"");
  EXPECT_EQ(credentials::sanitize_headers(map), (Headers{{"x-trace", "b"}}));
  Headers many;
  for (int i = 0; i < 33; ++i) many["h" + std::to_string(i)] = "v";
  EXPECT_EQ(credentials::validate_headers(many).error(), "HEADERS_INVALID: at most 32 headers");
  // A blank value makes the entry ignored, and ignored entries do not count: 33 - 1 = 32 is within
  // the limit.
  many["h0"] = " ";
  EXPECT_EQ(credentials::validate_headers(many)->size(), 32u);
  // The clean-up drops a reserved header where the strict check would refuse the map.
  EXPECT_EQ(credentials::sanitize_headers({{"ok", "v"}, {"Cookie", "x"}}), (Headers{{"ok", "v"}}));
}

TEST(BindingRules, AliasesLevelsAndOneBindingNormalise) {
  // The blanks do not count, so this alias is exactly at the limit of 60.
  ModelBinding ok = binding(" m ", "  " + std::string(60, 'a') + " ");
  EXPECT_TRUE(credentials::check_alias_lengths({ok}));
  std::string wide;
  // One character over the limit; the error then names the model by its trimmed id.
  for (int i = 0; i < 61; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(credentials::check_alias_lengths({ok, binding(" m2 ", wide)}).error(),
            "MODEL_ALIAS_TOO_LONG: alias for model \"m2\" exceeds 60 characters");
  // Levels are trimmed but not case-folded, so "HIGH" is dropped. "omit" is no level, though it
  // can be a default.
  EXPECT_EQ(credentials::normalize_thinking_levels({"high", "HIGH", " low", "high", "omit"}),
            (std::vector<std::string>{"high", "low"}));

  auto level = [](std::vector<std::string> levels, std::optional<std::string> def) {
    ModelBinding b = binding("m");
    b.thinkingLevels = levels;
    b.defaultThinkingLevel = def;
    return credentials::normalize_model_binding(b)->defaultThinkingLevel;
  };
  // "omit" falls back to "off" when that is the sole level, but stands once there is a real level
  // beside it.
  EXPECT_EQ(level({"off"}, "omit"), "off");
  EXPECT_EQ(level({"off", "low"}, "omit"), "omit");
  EXPECT_EQ(level({}, "high"), std::nullopt);
  // A default outside the list is replaced by the first level, as is a missing one.
  EXPECT_EQ(level({"low", "high"}, "medium"), "low");
  EXPECT_EQ(level({"low", "high"}, " high "), "high");
  EXPECT_EQ(level({"low", "high"}, std::nullopt), "low");

  ModelBinding raw = binding(" x ", " ");
  // Sources are trimmed and lowercased before matching, and unknown ones are dropped; the protocol
  // "Adaptive" is not case-folded and so is lost.
  raw.contextWindowSource = " CATALOG ";
  raw.maxTokensSource = "me";
  raw.thinkingProtocol = "Adaptive";
  auto b = credentials::normalize_model_binding(raw);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, "x");
  EXPECT_EQ(b->alias, std::nullopt);
  EXPECT_EQ(b->contextWindowSource, "catalog");
  EXPECT_EQ(b->maxTokensSource, std::nullopt);
  EXPECT_EQ(b->thinkingProtocol, std::nullopt);
  // Limits left unset are filled with these defaults.
  EXPECT_EQ(b->contextWindow, 128000u);
  EXPECT_EQ(b->maxTokens, 8192u);
  EXPECT_FALSE(credentials::normalize_model_binding(binding("  ")));
}

TEST(BindingLists, ReadingFallsBackToTheLegacyBindingAndTheCheckNamesEveryBadEntry) {
  auto ids = [](const std::vector<ModelBinding>& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(b.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(catalog::read_model_bindings("{}", std::string("m "), "p")), V{"m"});
  EXPECT_EQ(ids(catalog::read_model_bindings(R"({"modelId":"legacy"})", std::nullopt, "p")), V{"legacy"});
  // A default id that is present but blank still wins over modelId and yields no binding; modelId
  // is read only when the default is absent.
  EXPECT_EQ(ids(catalog::read_model_bindings(R"({"modelId":"legacy"})", std::string(" "), "p")), V{});
  EXPECT_EQ(ids(catalog::read_model_bindings(R"({"models":null})", std::string("d"), "p")), V{"d"});
  // An empty array falls back just as a missing or null one does.
  EXPECT_EQ(ids(catalog::read_model_bindings(R"({"models":[]})", std::string("d"), "p")), V{"d"});
  EXPECT_EQ(ids(catalog::read_model_bindings("not json", std::string("d"), "p")), V{"d"});

  // One good entry followed by three that fail in different ways: no id, a blank id, and no object
  // at all.
  const std::string four = R"({"models":[{"id":" a "},{"alias":"x"},{"id":" "},5]})";
  EXPECT_EQ(ids(catalog::read_model_bindings(four, std::nullopt, "p")), V{"a"});
  // Indexes are positions in the stored array, counted from 0, and every bad entry is reported,
  // not just the first.
  EXPECT_EQ(catalog::check_model_bindings(four),
            "MODEL_BINDINGS_DEGRADED: index 1: missing field `id`; index 2: model binding id must be a non-empty "
            "string; index 3: invalid type: integer `5`, expected struct ModelBinding");
  EXPECT_EQ(catalog::check_model_bindings(R"({"models":{}})"),
            "MODEL_BINDINGS_DEGRADED: config_json.models is not an array");
  EXPECT_EQ(catalog::check_model_bindings(R"({"models":[]})"), std::nullopt);
  EXPECT_EQ(catalog::check_model_bindings("{}"), std::nullopt);
  // 4294967296 is 2^32, one more than a 32-bit unsigned limit can hold.
  for (const char* bad : {R"({"models":[{"id":"a","contextWindow":-1}]})", R"({"models":[{"id":"a","contextWindow":1.5}]})",
                          R"({"models":[{"id":"a","contextWindow":4294967296}]})"})
    EXPECT_TRUE(catalog::check_model_bindings(bad)) << bad;

  // The blank binding is dropped and the unrelated member kept.
  EXPECT_EQ(catalog::write_model_bindings(R"({"z":1})", {binding(" ")}), R"({"models":[],"z":1})");
  EXPECT_EQ(catalog::write_model_bindings("[]", {}).error(), "provider config_json must be a JSON object");
  EXPECT_TRUE(catalog::write_model_bindings("{", {}).error().starts_with("provider config_json is invalid: "));

  EXPECT_EQ(catalog::supported_thinking_levels(R"({"compatibility":{"supportedThinkingLevels":["low",1,"LOW","low"]}})"),
            V{"low"});
  // A list with nothing usable reads as absent, not as empty.
  EXPECT_EQ(catalog::supported_thinking_levels(R"({"compatibility":{"supportedThinkingLevels":[1]}})"), std::nullopt);

  // Ids match without regard to outer blanks or case, and beyond ASCII: \xc3\x89 and \xc3\xa9 are
  // the two cases of one letter.
  EXPECT_EQ(catalog::removed_binding_ids({binding("A"), binding("\xc3\x89t\xc3\xa9"), binding("gone")},
                                         {binding(" a "), binding("\xc3\xa9t\xc3\xa9")}),
            V{"gone"});
}

TEST(ConfigDocument, ReadersAreLenientAndWritersStrict) {
  using namespace credentials;
  auto with = [](auto change) {
    InitialConfig c = config();
    change(c);
    return c;
  };
  EXPECT_EQ(build_initial_config(config()), "{}");
  // Zero means "not set" for a new provider, so no limits object is made.
  EXPECT_EQ(build_initial_config(with([](auto& c) { c.temperature = 0.0, c.contextWindow = 0u; })), "{}");
  EXPECT_EQ(build_initial_config(with([](auto& c) { c.temperature = 0.7; })), R"({"limits":{"temperature":0.7}})");
  // False is a real choice, unlike zero, and is stored.
  EXPECT_EQ(build_initial_config(with([](auto& c) { c.supportsReasoning = false; })),
            R"({"compatibility":{"supportsReasoning":false}})");
  EXPECT_EQ(build_initial_config(with([](auto& c) { c.supportedThinkingLevels = std::vector<std::string>{"High", "x"}; })),
            "{}");
  // An empty label leaves the oauth object behind without a label in it.
  EXPECT_EQ(set_oauth_account_label("{}", ""), R"({"oauth":{}})");

  // Only a whole JSON number from 1 to 4294967295 counts. 1e3 fails as well, since the parser
  // takes an exponent as floating point.
  for (const char* text : {R"({"limits":{"contextWindow":0}})", R"({"limits":{"contextWindow":4294967296}})",
                           R"({"limits":{"contextWindow":12.5}})", R"({"limits":{"contextWindow":"128000"}})",
                           R"({"limits":{"contextWindow":1e3}})"})
    EXPECT_EQ(read_token_limit(text, "contextWindow"), std::nullopt) << text;
  EXPECT_EQ(read_token_limit(R"({"limits":{"contextWindow":128000}})", "contextWindow"), 128000u);
  EXPECT_EQ(read_float_limit(R"({"limits":{"temperature":-2}})", "temperature"), -2.0);

  EXPECT_EQ(read_effective_headers(R"({"userAgent":"ua"})"), (Headers{{"User-Agent", "ua"}}));
  // The older userAgent member gives way to a header of that name in whatever case.
  EXPECT_EQ(read_effective_headers(R"({"userAgent":"ua","headers":{"USER-AGENT":"mine"}})"),
            (Headers{{"USER-AGENT", "mine"}}));
  // New headers replace both old members, and since the only new entry is blank nothing is left.
  EXPECT_EQ(apply_headers_input(R"({"userAgent":"ua","headers":{"a":"b"}})", {{"x", " "}}), "{}");

  // With nothing to change the stored text is not parsed, so even broken text gives nullopt and no
  // error.
  auto merged = merge_config_update("not json", config());
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, std::nullopt);
  // In an update zero removes the stored limit, and the emptied object stays.
  EXPECT_EQ(merge_config_update(R"({"limits":{"contextWindow":5}})", with([](auto& c) { c.contextWindow = 0u; })).value(), R"({"limits":{}})");
  // A member of the wrong type is refused and not overwritten.
  EXPECT_EQ(merge_config_update(R"({"limits":3})", with([](auto& c) { c.maxOutputTokens = 1u; })).error(),
            "provider config_json.limits must be a JSON object");
  EXPECT_EQ(merge_config_update(R"({"compatibility":{"supportedThinkingLevels":["low"]}})",
                                with([](auto& c) { c.supportedThinkingLevels = std::vector<std::string>{"nope"}; }))
                .value(),
            R"({"compatibility":{}})");

  // nlohmann's object sorts its keys, so X-A comes before x-a and the later one is kept; the
  // number is dropped.
  nlohmann::json sync = {{"headers", {{"X-A", "1"}, {"x-a", "2"}, {"n", 3}}}};
  validate_config_headers(sync);
  EXPECT_EQ(sync, (nlohmann::json{{"headers", {{"x-a", "2"}}}}));
  // With no string value among the headers, the object is left as it stands.
  nlohmann::json numbers = {{"headers", {{"n", 3}}}};
  validate_config_headers(numbers);
  EXPECT_EQ(numbers, (nlohmann::json{{"headers", {{"n", 3}}}}));
}

}  // namespace
}  // namespace host::providers
