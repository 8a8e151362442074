#include "rpc/params_record.hpp"

#include <gtest/gtest.h>

#include "records/project_groups.hpp"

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

}  // namespace
}  // namespace host::rpc

namespace host::records {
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

TEST(StrictParams, DecoderMessageIsInvalidParams) {
  auto p = decode_params<records::ProjectGroupRoot, ParamsMode::strict>(json{{"path", 1}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, ErrorCode::invalid_params);
  EXPECT_FALSE(p.error().message.empty());
}

}  // namespace
}  // namespace host::rpc
