#pragma once
// The answers of the mcp.*, agents.* and skills.* requests.
#include <optional>
#include <string>
#include <vector>

#include "core/records/capabilities.hpp"
#include "core/records/codec.hpp"

namespace host::records {

// {"servers": [...], "statuses": [...]}; no server reports a status yet.
struct McpServerListAnswer {
  std::vector<McpServer> servers;
  std::vector<Json> statuses;
};

// {"server": server or null}
struct McpServerAnswer {
  std::optional<McpServer> server;
};

struct SubagentListAnswer {
  std::vector<UserSubagent> subagents;
};

// {"subagent": subagent or null}
struct SubagentAnswer {
  std::optional<UserSubagent> subagent;
};

// A subagent with its document body, both null when there is none.
struct SubagentDocumentAnswer {
  std::optional<UserSubagent> subagent;
  std::optional<std::string> body;
};

struct SkillListAnswer {
  std::vector<UserSkill> skills;
};

// {"skill": skill or null}
struct SkillAnswer {
  std::optional<UserSkill> skill;
};

// A skill with its document body, both null when there is none.
struct SkillDocumentAnswer {
  std::optional<UserSkill> skill;
  std::optional<std::string> body;
};

// The built-in entries that are switched off.
struct DisabledBuiltinsAnswer {
  std::vector<std::string> disabled;
};

// A built-in entry's handle and its new switch.
struct BuiltinEnabledAnswer {
  std::string id;
  bool enabled = false;
};

template <>
struct RecordTraits<McpServerListAnswer> {
  using R = McpServerListAnswer;
  static constexpr std::string_view name = "McpServerListAnswer";
  static inline const auto fields = std::tuple{required("servers", &R::servers), required("statuses", &R::statuses)};
};

template <>
struct RecordTraits<McpServerAnswer> {
  using R = McpServerAnswer;
  static constexpr std::string_view name = "McpServerAnswer";
  static inline const auto fields = std::tuple{nullable("server", &R::server)};
};

template <>
struct RecordTraits<SubagentListAnswer> {
  using R = SubagentListAnswer;
  static constexpr std::string_view name = "SubagentListAnswer";
  static inline const auto fields = std::tuple{required("subagents", &R::subagents)};
};

template <>
struct RecordTraits<SubagentAnswer> {
  using R = SubagentAnswer;
  static constexpr std::string_view name = "SubagentAnswer";
  static inline const auto fields = std::tuple{nullable("subagent", &R::subagent)};
};

template <>
struct RecordTraits<SubagentDocumentAnswer> {
  using R = SubagentDocumentAnswer;
  static constexpr std::string_view name = "SubagentDocumentAnswer";
  static inline const auto fields = std::tuple{nullable("subagent", &R::subagent), nullable("body", &R::body)};
};

template <>
struct RecordTraits<SkillListAnswer> {
  using R = SkillListAnswer;
  static constexpr std::string_view name = "SkillListAnswer";
  static inline const auto fields = std::tuple{required("skills", &R::skills)};
};

template <>
struct RecordTraits<SkillAnswer> {
  using R = SkillAnswer;
  static constexpr std::string_view name = "SkillAnswer";
  static inline const auto fields = std::tuple{nullable("skill", &R::skill)};
};

template <>
struct RecordTraits<SkillDocumentAnswer> {
  using R = SkillDocumentAnswer;
  static constexpr std::string_view name = "SkillDocumentAnswer";
  static inline const auto fields = std::tuple{nullable("skill", &R::skill), nullable("body", &R::body)};
};

template <>
struct RecordTraits<DisabledBuiltinsAnswer> {
  using R = DisabledBuiltinsAnswer;
  static constexpr std::string_view name = "DisabledBuiltinsAnswer";
  static inline const auto fields = std::tuple{required("disabled", &R::disabled)};
};

template <>
struct RecordTraits<BuiltinEnabledAnswer> {
  using R = BuiltinEnabledAnswer;
  static constexpr std::string_view name = "BuiltinEnabledAnswer";
  static inline const auto fields = std::tuple{required("id", &R::id), required("enabled", &R::enabled)};
};

}  // namespace host::records
