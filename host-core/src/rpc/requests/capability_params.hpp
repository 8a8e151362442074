#pragma once
// The params of the capability requests (skills, subagents, MCP servers, plug-in scopes): the
// member types they read leniently, a listing's level, a transfer's two ends and an activation
// scope sent nested or flat. Reading changes nothing and looks at no state.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/agent_capabilities/project_path.hpp"
#include "core/error/error.hpp"
#include "core/records/codec.hpp"
#include "core/records/enumerations.hpp"
#include "rpc/transport/request_params.hpp"

namespace host::rpc {

// The level of a capability listing; a global query may carry a project path as context.
struct CapabilityQuery {
  agent_capabilities::CapabilityLevel level = agent_capabilities::CapabilityLevel::global;
  std::optional<std::string> projectPath;
};

// One end of a capability transfer; the path is in its slash form.
struct CapabilityTarget {
  agent_capabilities::CapabilityLevel level = agent_capabilities::CapabilityLevel::global;
  std::optional<std::string> projectPath;
};

// A list member that counts only as an array of texts; anything else is not given.
struct TextList {
  std::vector<std::string> items;
  static constexpr std::string_view doc = "array of strings (else absent)";
  static Result<std::optional<TextList>> from_param(const nlohmann::json& value, std::string_view name);
};

// A text that is not blank, held trimmed; anything else is not given.
struct TrimmedText {
  std::string value;
  static constexpr std::string_view doc = "string, not blank, trimmed (else absent)";
  static Result<std::optional<TrimmedText>> from_param(const nlohmann::json& value, std::string_view name);
};

// A text or null (null reads as the empty text); anything else is not given.
struct TextOrNull {
  std::string value;
  static constexpr std::string_view doc = "string or null (null reads as \"\"; else absent)";
  static Result<std::optional<TextOrNull>> from_param(const nlohmann::json& value, std::string_view name);
};

// One end of a capability transfer, checked as it is read: its "level" must name one, and a
// project end needs its "projectPath" (kept in its slash form).
struct TargetParam {
  CapabilityTarget target;
  static constexpr std::string_view doc =
      "object: `level` \"global\" or \"project\", `projectPath` string (needed for a project)";
  static constexpr std::array fails_with{ErrorCode::invalid_params, ErrorCode::capability_invalid};
  static Result<std::optional<TargetParam>> from_param(const nlohmann::json& value, std::string_view name);
};

// "level" (global when not a text) and "projectPath" of a listing (1018 CAPABILITY_INVALID on
// a bad level, or a project level without a path).
Result<CapabilityQuery> capability_query(const std::optional<std::string>& level,
                                         const std::optional<std::string>& project_path);

// "level" of one skill: none when not given (both levels are searched).
Result<std::optional<agent_capabilities::CapabilityLevel>> single_level(const std::optional<std::string>& level);

// "scope" when given, else "mode" and "projects", "global" and [] when absent.
Result<records::ActivationScope> activation_scope(const std::optional<nlohmann::json>& scope,
                                                  const std::optional<nlohmann::json>& mode,
                                                  const std::optional<nlohmann::json>& projects);

// The params of a request on one entry by "id".
struct IdParams {
  std::string id;
};

// The params of a setScope request: the scope is checked, not stored.
struct IdScopeParams {
  std::string id;
  std::optional<nlohmann::json> scope;
  std::optional<nlohmann::json> mode;
  std::optional<nlohmann::json> projects;
};

// The params of a transfer between levels.
struct TransferParams {
  std::string id;
  TargetParam from;
  TargetParam to;
};

// The params of a request on one entry at a level.
struct IdLevelParams {
  std::string id;
  std::optional<std::string> level;
  std::optional<std::string> projectPath;
};

// The params of a setEnabled request at a listing's level.
struct IdEnabledLevelParams {
  std::string id;
  bool enabled = false;
  std::optional<std::string> level;
  std::optional<std::string> projectPath;
};

// The params of a listing at a level.
struct LevelParams {
  std::optional<std::string> level;
  std::optional<std::string> projectPath;
};

// The params of a listing of the active entries of a project.
struct ProjectParams {
  std::optional<std::string> projectPath;
};

// The params of a setBuiltinEnabled request.
struct IdEnabledParams {
  std::string id;
  bool enabled = false;
};

}  // namespace host::rpc

namespace host::records {

template <>
struct RecordTraits<rpc::IdParams> {
  using R = rpc::IdParams;
  static constexpr std::string_view name = "IdParams";
  static inline const auto fields = std::tuple{required("id", &R::id)};
};

template <>
struct RecordTraits<rpc::IdScopeParams> {
  using R = rpc::IdScopeParams;
  static constexpr std::string_view name = "IdScopeParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      optional("scope", &R::scope),
      optional("mode", &R::mode),
      optional("projects", &R::projects),
  };
};

template <>
struct RecordTraits<rpc::TransferParams> {
  using R = rpc::TransferParams;
  static constexpr std::string_view name = "TransferParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("from", &R::from),
      required("to", &R::to),
  };
};

template <>
struct RecordTraits<rpc::IdLevelParams> {
  using R = rpc::IdLevelParams;
  static constexpr std::string_view name = "IdLevelParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      optional("level", &R::level),
      optional("projectPath", &R::projectPath),
  };
};

template <>
struct RecordTraits<rpc::IdEnabledLevelParams> {
  using R = rpc::IdEnabledLevelParams;
  static constexpr std::string_view name = "IdEnabledLevelParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      defaulted("enabled", &R::enabled, false),
      optional("level", &R::level),
      optional("projectPath", &R::projectPath),
  };
};

template <>
struct RecordTraits<rpc::LevelParams> {
  using R = rpc::LevelParams;
  static constexpr std::string_view name = "LevelParams";
  static inline const auto fields = std::tuple{
      optional("level", &R::level),
      optional("projectPath", &R::projectPath),
  };
};

template <>
struct RecordTraits<rpc::ProjectParams> {
  using R = rpc::ProjectParams;
  static constexpr std::string_view name = "ProjectParams";
  static inline const auto fields = std::tuple{optional("projectPath", &R::projectPath)};
};

template <>
struct RecordTraits<rpc::IdEnabledParams> {
  using R = rpc::IdEnabledParams;
  static constexpr std::string_view name = "IdEnabledParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      defaulted("enabled", &R::enabled, false),
  };
};

}  // namespace host::records
