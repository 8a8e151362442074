#include "rpc/transport/params_record.hpp"

#include <gtest/gtest.h>

#include "core/records/given.hpp"
#include "core/records/project_groups.hpp"

namespace host::rpc {
namespace {

struct Sample {
  std::string name;
  SessionIdParam session;
  std::optional<std::string> note;
  bool on = true;
  std::int64_t limit = 0;
  std::optional<std::vector<std::string>> tags;
};

// Members whose wrong type the handler answers itself.
struct Judged {
  records::Given<std::string> text;
  records::Given<std::vector<records::Given<bool>>> flags;
};

struct Size {
  std::uint64_t cols = 0;
};

// A member type with its own reader: odd numbers are refused under the member's name.
struct Even {
  std::int64_t value = 0;
  static Result<std::optional<Even>> from_param(const nlohmann::json& v, std::string_view name) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.get<std::int64_t>() % 2 != 0) return std::unexpected(Error::invalid_params(std::string(name) + " must be even"));
    return Even{v.get<std::int64_t>()};
  }
};

struct Picked {
  NonBlankText id;
  std::optional<Even> n;
};

}  // namespace
}  // namespace host::rpc

namespace host::records {
template <>
struct RecordTraits<rpc::Picked> {
  using R = rpc::Picked;
  static constexpr std::string_view name = "Picked";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      optional("n", &R::n),
  };
};

template <>
struct RecordTraits<rpc::Sample> {
  using R = rpc::Sample;
  static constexpr std::string_view name = "Sample";
  static inline const auto fields = std::tuple{
      required("name", &R::name),
      required("sessionId", &R::session),
      optional("note", &R::note),
      defaulted("on", &R::on, true),
      defaulted("limit", &R::limit, std::int64_t{50}),
      optional("tags", &R::tags),
  };
};
template <>
struct RecordTraits<rpc::Judged> {
  using R = rpc::Judged;
  static constexpr std::string_view name = "Judged";
  static inline const auto fields = std::tuple{
      optional("text", &R::text),
      optional("flags", &R::flags),
  };
};
template <>
struct RecordTraits<rpc::Size> {
  using R = rpc::Size;
  static constexpr std::string_view name = "Size";
  static inline const auto fields = std::tuple{defaulted("cols", &R::cols, std::uint64_t{80})};
};
}  // namespace host::records

namespace host::rpc {
namespace {

using nlohmann::json;

Result<Sample> lenient(const char* text) { return decode_params<Sample, ParamsMode::lenient>(json::parse(text)); }

TEST(LenientParams, WrongTypesCountAsAbsent) {
  auto p = lenient(R"({"name":"n","sessionId":"s1","note":5,"on":"no","limit":1.5,"extra":true})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->name, "n");
  EXPECT_EQ(*p->session, "s1");
  EXPECT_FALSE(p->note);
  EXPECT_TRUE(p->on);
  EXPECT_EQ(p->limit, 50);
  EXPECT_FALSE(p->tags);
  auto q = lenient(R"({"name":"n","sessionId":"","note":"x","on":false,"limit":-3,"tags":["a"]})");
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(*q->session, "");  // an empty id names no session and passes on
  EXPECT_EQ(q->note, "x");
  EXPECT_FALSE(q->on);
  EXPECT_EQ(q->limit, -3);
  EXPECT_EQ(q->tags, std::vector<std::string>{"a"});
}

TEST(LenientParams, UnsignedTakesEveryNonNegativeInteger) {
  struct Case {
    const char* params;
    std::uint64_t cols;
  };
  for (const auto& c : {
           Case{R"({"cols":0})", 0},
           Case{R"({"cols":132})", 132},
           Case{R"({"cols":18446744073709551615})", 18446744073709551615ull},
           Case{R"({"cols":-1})", 80},
           Case{R"({"cols":2.0})", 80},
           Case{R"({"cols":"9"})", 80},
           Case{R"({"cols":null})", 80},
           Case{"[]", 80},
       }) {
    auto p = decode_params<Size, ParamsMode::lenient>(json::parse(c.params));
    ASSERT_TRUE(p) << c.params;
    EXPECT_EQ(p->cols, c.cols) << c.params;
  }
}

TEST(LenientParams, RefusalsInFieldOrder) {
  struct Case {
    const char* params;
    ErrorCode code;
    const char* message;
  };
  for (const auto& c : {
           Case{"null", ErrorCode::invalid_params, "name required"},
           Case{R"({"sessionId":"../x"})", ErrorCode::invalid_params, "name required"},
           Case{R"({"name":7,"sessionId":"s"})", ErrorCode::invalid_params, "name required"},
           Case{R"({"name":"n"})", ErrorCode::invalid_params, "sessionId required"},
           Case{R"({"name":"n","sessionId":"../x"})", ErrorCode::invalid_params, "invalid session id: \"../x\""},
           Case{R"({"name":"n","sessionId":"s","tags":"a"})", ErrorCode::invalid_params,
                "invalid type: expected a sequence of strings"},
           Case{R"({"name":"n","sessionId":"s","tags":["a",1]})", ErrorCode::invalid_params,
                "invalid type: expected a string"},
       }) {
    auto p = lenient(c.params);
    ASSERT_FALSE(p) << c.params;
    EXPECT_EQ(p.error().code, c.code) << c.params;
    EXPECT_EQ(p.error().message, c.message) << c.params;
  }
}

TEST(LenientParams, GivenMembersKeepAbsentApartFromMistypedAndTheShapeIsKept) {
  using G = records::Given<std::string>;
  struct Case {
    const char* params;
    bool object;
    G text;
    std::optional<std::size_t> flags;  // how many items, when `flags` was a list
  };
  for (const auto& c : {
           Case{R"({"text":"x"})", true, {true, "x"}, std::nullopt},
           Case{R"({"text":5})", true, {true, std::nullopt}, std::nullopt},
           Case{R"({"text":null})", true, {true, std::nullopt}, std::nullopt},
           Case{R"({})", true, {}, std::nullopt},
           Case{R"([{"text":"x"}])", false, {}, std::nullopt},
           Case{R"("text")", false, {}, std::nullopt},
           Case{R"({"flags":{"a":true}})", true, {}, std::nullopt},
           Case{R"({"flags":[true,"no",null]})", true, {}, 3},
       }) {
    auto p = decode_params<ObjectParams<Judged>, ParamsMode::lenient>(json::parse(c.params));
    ASSERT_TRUE(p) << c.params;
    EXPECT_EQ(p->is_object, c.object) << c.params;
    EXPECT_EQ(p->members.text, c.text) << c.params;
    EXPECT_EQ(p->members.flags.given, std::string_view(c.params).find("flags") != std::string_view::npos) << c.params;
    ASSERT_EQ(p->members.flags.value ? std::optional(p->members.flags.value->size()) : std::nullopt, c.flags)
        << c.params;
    if (c.flags) {
      const auto& items = *p->members.flags.value;
      EXPECT_EQ(items[0], (records::Given<bool>{true, true}));
      EXPECT_TRUE(items[1].wrong() && items[2].wrong());
    }
  }
}

TEST(LenientParams, MembersThatReadThemselves) {
  struct Case {
    const char* params;
    const char* failure;  // nullptr: decodes to `id` and `n`
    const char* id;
    std::optional<std::int64_t> n;
  };
  for (const auto& c : {
           Case{R"({"id":" a ","n":4})", nullptr, " a ", 4},
           Case{R"({"id":"a","n":"4"})", nullptr, "a", std::nullopt},
           Case{R"({"id":"a","n":null})", nullptr, "a", std::nullopt},
           Case{R"({"id":" \t","n":4})", "id required", nullptr, std::nullopt},
           Case{R"({"id":7})", "id required", nullptr, std::nullopt},
           Case{R"({"id":"","n":3})", "id required", nullptr, std::nullopt},
           Case{R"({"id":"a","n":3})", "n must be even", nullptr, std::nullopt},
       }) {
    auto p = decode_params<Picked, ParamsMode::lenient>(json::parse(c.params));
    if (c.failure) {
      ASSERT_FALSE(p) << c.params;
      EXPECT_EQ(p.error().code, ErrorCode::invalid_params) << c.params;
      EXPECT_EQ(p.error().message, c.failure) << c.params;
      continue;
    }
    ASSERT_TRUE(p) << c.params << " " << p.error().message;
    EXPECT_EQ(*p->id, c.id) << c.params;
    EXPECT_EQ(p->n ? std::optional<std::int64_t>(p->n->value) : std::nullopt, c.n) << c.params;
  }
}

TEST(StrictParams, DecoderMessageIsInvalidParams) {
  auto p = decode_params<records::ProjectGroupRoot, ParamsMode::strict>(json{{"path", 1}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, ErrorCode::invalid_params);
  EXPECT_FALSE(p.error().message.empty());
}

}  // namespace
}  // namespace host::rpc
