#include "rpc/requests/capability_params.hpp"

#include <gtest/gtest.h>

#include "rpc/transport/errors.hpp"
#include "rpc/transport/params_record.hpp"

namespace host::rpc {
namespace {

// Every member type of the capability requests, in one record.
struct Members {
  TextList list;
  std::optional<TrimmedText> trimmed;
  std::optional<TextOrNull> group;
  WholeParams whole;
  MemberOrParams<records::UserSubagentInput> subagent;
};

}  // namespace
}  // namespace host::rpc

namespace host::records {
template <>
struct RecordTraits<rpc::Members> {
  using R = rpc::Members;
  static constexpr std::string_view name = "Members";
  static inline const auto fields = std::tuple{
      defaulted("list", &R::list, rpc::TextList{{"none"}}),
      optional("trimmed", &R::trimmed),
      optional("group", &R::group),
      required("params", &R::whole),
      required("subagent", &R::subagent),
  };
};
}  // namespace host::records

namespace host::rpc {
namespace {

using Json = nlohmann::json;
using agent_capabilities::CapabilityLevel;
using Refusal = std::pair<std::int64_t, std::string>;

template <typename T>
Refusal refusal(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  RpcError e = to_rpc_error(r.error());
  return {e.code, e.error_code() + " " + e.message};
}

template <typename P>
Result<P> lenient(const Json& params) {
  return decode_params<P, ParamsMode::lenient>(params);
}

TEST(CapabilityParams, MemberTypesReadOrCountAsAbsent) {
  auto all = lenient<Members>(Json{{"list", {"a", "b"}}, {"trimmed", "  t "}, {"group", nullptr}, {"name", "n"}});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->list.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(all->trimmed->value, "t");
  EXPECT_EQ(all->group->value, "");
  EXPECT_EQ(all->whole.value["trimmed"], "  t ");  // the params as sent
  EXPECT_EQ(all->subagent.value.name, "n");         // flat members

  auto none = lenient<Members>(Json{{"list", {"a", 1}}, {"trimmed", " "}, {"group", 3}, {"subagent", {{"name", "m"}}}});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->list.items, std::vector<std::string>{"none"});  // not all texts: the default
  EXPECT_FALSE(none->trimmed);
  EXPECT_FALSE(none->group);
  EXPECT_EQ(none->subagent.value.name, "m");  // the nested member wins

  EXPECT_EQ(refusal(lenient<Members>(Json{{"name", 3}})).first, 1002);
  EXPECT_EQ(refusal(lenient<Members>(Json{{"subagent", nullptr}})).first, 1002);
  EXPECT_EQ(refusal(lenient<IdParams>(Json::array())), Refusal(1002, "INVALID_PARAMS id required"));
  EXPECT_EQ(refusal(lenient<IdParams>(Json{{"id", 5}})), Refusal(1002, "INVALID_PARAMS id required"));
  EXPECT_EQ(lenient<IdParams>(Json{{"id", ""}})->id, "");
}

TEST(CapabilityParams, ActivationScopeNestedOrFlat) {
  auto projects = activation_scope(std::nullopt, Json("projects"), Json{"/p"});
  ASSERT_TRUE(projects);
  EXPECT_EQ(projects->mode, records::ActivationMode::projects);
  EXPECT_EQ(projects->projects, std::vector<std::string>{"/p"});
  auto global = activation_scope(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(global);
  EXPECT_EQ(global->mode, records::ActivationMode::global);
  auto nested = lenient<IdScopeParams>(Json{{"id", "a"}, {"scope", nullptr}, {"mode", "projects"}});
  ASSERT_TRUE(nested);
  EXPECT_EQ(refusal(activation_scope(nested->scope, nested->mode, nested->projects)).first, 1002);
}

TEST(CapabilityParams, LevelsAndTransferEnds) {
  auto query = capability_query(std::nullopt, std::nullopt);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->level, CapabilityLevel::global);
  EXPECT_EQ(refusal(capability_query("project", " ")),
            Refusal(1018, "CAPABILITY_INVALID projectPath required for project capability queries"));
  EXPECT_EQ(refusal(capability_query("Global", std::nullopt)).second,
            "CAPABILITY_INVALID CAPABILITY_INVALID: unknown level \"Global\"");

  struct Case {
    Json params;
    Refusal refused;
  };
  for (const auto& c : {
           Case{Json{{"id", "a"}, {"from", {{"level", 1}}}}, {1002, "INVALID_PARAMS from.level must be 'global' or 'project'"}},
           Case{Json{{"id", "a"}}, {1002, "INVALID_PARAMS from required"}},
           // The first end is judged whole before the second is looked at.
           Case{Json{{"id", "a"}, {"from", {{"level", "x"}}}}, {1018, "CAPABILITY_INVALID CAPABILITY_INVALID: unknown level \"x\""}},
           Case{Json{{"id", "a"}, {"from", {{"level", "global"}}}, {"to", {{"level", "project"}}}},
                {1018, "CAPABILITY_INVALID CAPABILITY_INVALID: projectPath is required for project capabilities"}},
       })
    EXPECT_EQ(refusal(lenient<TransferParams>(c.params)), c.refused) << c.params.dump();
  auto moved = lenient<TransferParams>(
      Json{{"id", "a"}, {"from", {{"level", "global"}}}, {"to", {{"level", "project"}, {"projectPath", "C:\\work\\app\\"}}}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->to.target.projectPath, "C:/work/app");

  // The single-skill level keeps the plain parameter code.
  EXPECT_EQ(refusal(single_level("both")).first, 1002);
  EXPECT_FALSE(*single_level(std::nullopt));
}

}  // namespace
}  // namespace host::rpc
