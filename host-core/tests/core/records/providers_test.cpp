// Provider inputs, model bindings and reported models.
#include <gtest/gtest.h>

#include "core/records/providers.hpp"
#include "record_cases.hpp"

namespace host::records {
namespace {

// Decodes provider inputs, model bindings and reported model lists through
// test::expect_value_cases, each from an object and from a positional array. The array cases show
// where an array may stop: a reported length is the first position that had to be present, not the
// number of elements given. nulls() pads those arrays and puts a comma before each null, so its
// result must follow at least one element; nulls(0) is empty.
std::string nulls(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += ",null";
  return s;
}

TEST(ProviderInputs, Decoding) {
  ProviderCreateInput named;
  named.name = "P";
  // With 14 elements the array decodes, so positions 14 to 16 may be absent. With 6 elements the
  // error says 7, as position 6 may be absent but 7 may not; with 11 it says 12 for the same
  // reason. Eighteen elements are one more than the record has.
  test::expect_value_cases<ProviderCreateInput>({
      {R"({"name":"P","junk":[1]})", named},
      {"{}", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"P","type":1,"baseUrl":2})", "invalid type: integer `2`, expected a string"},
      {R"({"name":"P","temperature":-1,"contextWindow":7})", [&] {
         // Edits a copy, so named stays as it is for the later rows. The integer -1 is accepted
         // for the floating point temperature, but 1.0 is refused for the u32 contextWindow.
         auto p = named;
         p.temperature = -1.0;
         p.contextWindow = 7u;
         return p;
       }()},
      {R"({"name":"P","contextWindow":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"name":"P","models":[{"id":"a"},{"id":"b"},3]})", "invalid type: integer `3`, expected struct ModelBinding"},
      {R"(["P")" + nulls(13) + "]", named},
      {R"(["P")" + nulls(12) + "]", "invalid length 13, expected struct ProviderCreateInput with 17 elements"},
      {R"(["P")" + nulls(5) + "]", "invalid length 7, expected struct ProviderCreateInput with 17 elements"},
      {R"(["P")" + nulls(10) + "]", "invalid length 12, expected struct ProviderCreateInput with 17 elements"},
      {R"(["P")" + nulls(17) + "]", "invalid length 18, expected fewer elements in array"},
  });
  EnsurePresetInput preset;
  preset.id = "id";
  preset.name = "P";
  preset.baseUrl = "u";
  // Three values and nine nulls make 12 of 16 elements, which is enough. Nine elements fail with
  // length 10, since position 9 may be absent and 10 may not.
  test::expect_value_cases<EnsurePresetInput>({
      {R"(["id","P","u")" + nulls(9) + "]", preset},
      {R"(["id","P","u")" + nulls(6) + "]", "invalid length 10, expected struct EnsurePresetInput with 16 elements"},
  });
  ProviderUpdateInput only_id;
  only_id.id = "p";
  // Here the last position must be present: 19 elements decode and 18 do not. Twelve elements fail
  // at 13, because position 12 may be absent.
  test::expect_value_cases<ProviderUpdateInput>({
      {R"({"id":"p"})", only_id},
      {R"(["p")" + nulls(18) + "]", only_id},
      {R"(["p")" + nulls(17) + "]", "invalid length 18, expected struct ProviderUpdateInput with 19 elements"},
      {R"(["p")" + nulls(11) + "]", "invalid length 13, expected struct ProviderUpdateInput with 19 elements"},
  });
}

TEST(ModelRecords, Decoding) {
  ModelBinding only_id;
  only_id.id = "m";
  // An absent contextWindow or thinkingLevels is accepted, but an explicit null is not. 4294967296
  // is 2^32, one past the largest u32. The eight-element array equals only_id, so its zeros and
  // empty list match the defaults.
  test::expect_value_cases<ModelBinding>({
      {R"({"id":"m"})", only_id},
      {R"({"id":"m","contextWindow":null})", "invalid type: null, expected u32"},
      {R"({"id":"m","maxTokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"m","thinkingLevels":null})", "invalid type: null, expected a sequence"},
      {R"(["m"])", "invalid length 7, expected struct ModelBinding with 13 elements"},
      {"[]", "invalid length 0, expected struct ModelBinding with 13 elements"},
      {R"(["m",null,null,null,0,0,[],null])", only_id},
  });
  // A model given as ["m","M"] gets no capabilities and no context window. Leaving capabilities
  // out is accepted, while null is refused.
  test::expect_value_cases<CacheModelsParams>({
      {R"({"providerId":"p","models":[]})", CacheModelsParams{"p", {}}},
      {R"({"providerId":"p","models":[["m","M"],{"modelId":"n","displayName":"N","capabilities":["tools"],"contextWindow":8}]})",
       CacheModelsParams{"p", {{"m", "M", {}, std::nullopt}, {"n", "N", {"tools"}, 8u}}}},
      {R"({"providerId":"p","models":null})", "invalid type: null, expected a sequence"},
      {R"({"providerId":"p","models":[{"modelId":"m"}]})", "missing field `displayName`"},
      {R"({"providerId":"p","models":[{"modelId":"m","displayName":"M","capabilities":null}]})",
       "invalid type: null, expected a sequence"},
      {R"(["p"])", "invalid length 1, expected struct CacheModelsParams with 2 elements"},
      {R"("p")", "invalid type: string \"p\", expected struct CacheModelsParams"},
  });
}

}  // namespace
}  // namespace host::records
