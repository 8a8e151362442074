#pragma once
// What one synchronised item carries between devices: the payload of its portable entity.
// An item of a store travels as the store's own JSON form without the members that only
// mean something here (kept in `definition`), plus the members sync adds: logical ids in
// place of folders, resource ids in place of documents, names in place of secret values.
// Capture encodes these records; apply decodes them and hands `definition` to the store.
//
// The "application" payload is the preferences document cut to the portable keys and the
// "plugins" payload a summary cut to the intent keys (config_sync/domains/key_filters.hpp).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/codec.hpp"

namespace host::records {

using PayloadMembers = Json::object_t;

// Store members that never travel.
inline constexpr std::array<std::string_view, 10> kProviderLocalMembers{
    "hasSecret", "hasOauth", "oauthAccountLabel", "enabled", "supportsReasoning", "supportsVision",
    "supportedThinkingLevels", "createdAt", "updatedAt", "ownerPluginId"};
inline constexpr std::array<std::string_view, 4> kMcpServerLocalMembers{"path", "createdAt", "updatedAt",
                                                                        "projectPath"};
// Left out, with only their names sent, unless credentials travel.
inline constexpr std::array<std::string_view, 2> kMcpServerCredentialMembers{"env", "headers"};
inline constexpr std::array<std::string_view, 6> kSkillLocalMembers{"path",      "projectPath", "workspacePath",
                                                                    "sizeBytes", "createdAt",   "updatedAt"};
inline constexpr std::array<std::string_view, 4> kSubagentLocalMembers{"path", "sizeBytes", "createdAt", "updatedAt"};
inline constexpr std::array<std::string_view, 6> kScheduledTaskLocalMembers{
    "createdAt", "updatedAt", "lastRunAt", "nextRunAt", "workspacePath", "enabled"};
// A payload from elsewhere never names a folder of this device: these go before decoding.
inline constexpr std::array<std::string_view, 3> kFolderMembers{"workspacePath", "projectPath", "path"};

// Removes the listed members of an object.
template <std::size_t N>
void erase_members(PayloadMembers& members, const std::array<std::string_view, N>& names) {
  for (auto name : names) {
    auto it = members.find(name);
    if (it != members.end()) members.erase(it);
  }
}

// ---- providers ----

struct ProviderPayload {
  std::optional<std::string> portableApiKey;  // only when secrets travel
  PayloadMembers definition;
  friend bool operator==(const ProviderPayload&, const ProviderPayload&) = default;
};

template <>
struct RecordTraits<ProviderPayload> {
  using R = ProviderPayload;
  static constexpr std::string_view name = "ProviderPayload";
  static constexpr auto catch_all = &R::definition;
  static inline const auto fields = std::tuple{
      optional("portableApiKey", &R::portableApiKey),
  };
};

// ---- MCP servers ----

struct McpServerPayload {
  std::optional<std::string> projectLogicalId;
  std::optional<std::string> projectGroupLogicalId;
  std::optional<Usize> projectRootPosition;
  // Names of the environment variables and headers whose values stayed home, ascending.
  std::optional<std::vector<std::string>> envKeys;
  std::optional<std::vector<std::string>> headerKeys;
  PayloadMembers definition;
  friend bool operator==(const McpServerPayload&, const McpServerPayload&) = default;
};

template <>
struct RecordTraits<McpServerPayload> {
  using R = McpServerPayload;
  static constexpr std::string_view name = "McpServerPayload";
  static constexpr auto catch_all = &R::definition;
  static inline const auto fields = std::tuple{
      optional("projectLogicalId", &R::projectLogicalId),
      optional("projectGroupLogicalId", &R::projectGroupLogicalId),
      optional("projectRootPosition", &R::projectRootPosition),
      optional("envKeys", &R::envKeys),
      optional("headerKeys", &R::headerKeys),
  };
};

// ---- skills ----

struct SkillPackageFileRef {
  std::string path;  // inside the package
  std::string resourceId;
  friend bool operator==(const SkillPackageFileRef&, const SkillPackageFileRef&) = default;
};

template <>
struct RecordTraits<SkillPackageFileRef> {
  using R = SkillPackageFileRef;
  static constexpr std::string_view name = "SkillPackageFileRef";
  static inline const auto fields = std::tuple{
      required("path", &R::path),
      required("resourceId", &R::resourceId),
  };
};

struct SkillPayload {
  std::optional<std::string> group;  // written as null for a skill without one
  std::optional<std::string> bodyResourceId;
  std::optional<std::vector<SkillPackageFileRef>> packageFiles;  // only with at least one file
  std::optional<std::string> projectLogicalId;
  std::optional<std::string> projectGroupLogicalId;
  std::optional<Usize> projectRootPosition;
  PayloadMembers definition;
  friend bool operator==(const SkillPayload&, const SkillPayload&) = default;
};

template <>
struct RecordTraits<SkillPayload> {
  using R = SkillPayload;
  static constexpr std::string_view name = "SkillPayload";
  static constexpr auto catch_all = &R::definition;
  static inline const auto fields = std::tuple{
      nullable("group", &R::group),
      optional("bodyResourceId", &R::bodyResourceId),
      optional("packageFiles", &R::packageFiles),
      optional("projectLogicalId", &R::projectLogicalId),
      optional("projectGroupLogicalId", &R::projectGroupLogicalId),
      optional("projectRootPosition", &R::projectRootPosition),
  };
};

// ---- subagents ----

struct SubagentPayload {
  std::optional<std::string> bodyResourceId;
  PayloadMembers definition;
  friend bool operator==(const SubagentPayload&, const SubagentPayload&) = default;
};

template <>
struct RecordTraits<SubagentPayload> {
  using R = SubagentPayload;
  static constexpr std::string_view name = "SubagentPayload";
  static constexpr auto catch_all = &R::definition;
  static inline const auto fields = std::tuple{
      optional("bodyResourceId", &R::bodyResourceId),
  };
};

// ---- scheduled tasks ----

struct ScheduledTaskPayload {
  std::optional<std::string> workspaceProjectLogicalId;
  std::optional<std::string> projectGroupLogicalId;
  std::optional<Usize> projectRootPosition;
  PayloadMembers definition;
  friend bool operator==(const ScheduledTaskPayload&, const ScheduledTaskPayload&) = default;
};

template <>
struct RecordTraits<ScheduledTaskPayload> {
  using R = ScheduledTaskPayload;
  static constexpr std::string_view name = "ScheduledTaskPayload";
  static constexpr auto catch_all = &R::definition;
  static inline const auto fields = std::tuple{
      optional("workspaceProjectLogicalId", &R::workspaceProjectLogicalId),
      optional("projectGroupLogicalId", &R::projectGroupLogicalId),
      optional("projectRootPosition", &R::projectRootPosition),
  };
};

// ---- instructions ----

inline constexpr std::string_view kInstructionScopeGlobal = "global";
inline constexpr std::string_view kInstructionScopeProject = "project";

// Global and project instructions name their scope; a group's instructions have none.
struct InstructionsPayload {
  std::optional<std::string> scope;
  std::optional<std::string> projectLogicalId;
  std::optional<std::string> projectGroupLogicalId;
  std::optional<std::string> projectGroupName;
  std::optional<Usize> projectRootPosition;
  std::optional<std::string> content;  // exactly as read, not trimmed
  friend bool operator==(const InstructionsPayload&, const InstructionsPayload&) = default;
};

template <>
struct RecordTraits<InstructionsPayload> {
  using R = InstructionsPayload;
  static constexpr std::string_view name = "InstructionsPayload";
  static inline const auto fields = std::tuple{
      optional("scope", &R::scope),
      optional("projectLogicalId", &R::projectLogicalId),
      optional("projectGroupLogicalId", &R::projectGroupLogicalId),
      optional("projectGroupName", &R::projectGroupName),
      optional("projectRootPosition", &R::projectRootPosition),
      optional("content", &R::content),
  };
};

// ---- memory ----

// A project's or a group's memory document in its JSON form {content, entries, updatedAt}.
struct MemoryPayload {
  std::optional<std::string> projectLogicalId;
  std::optional<std::string> projectGroupLogicalId;
  std::optional<std::string> projectGroupName;
  std::optional<Usize> projectRootPosition;
  std::optional<Json> memory;
  friend bool operator==(const MemoryPayload&, const MemoryPayload&) = default;
};

template <>
struct RecordTraits<MemoryPayload> {
  using R = MemoryPayload;
  static constexpr std::string_view name = "MemoryPayload";
  static inline const auto fields = std::tuple{
      optional("projectLogicalId", &R::projectLogicalId),
      optional("projectGroupLogicalId", &R::projectGroupLogicalId),
      optional("projectGroupName", &R::projectGroupName),
      optional("projectRootPosition", &R::projectRootPosition),
      optional("memory", &R::memory),
  };
};

}  // namespace host::records
