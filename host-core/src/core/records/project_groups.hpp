/*
 * Describes a project group with its folders and remote bindings as value structs, each with a
 * field table for the codec. The inline functions at the end are thin entry points: they pick the
 * type and leave the work to the generic decoder and encoder, which reach the nested records
 * through the same tables. They come last because the specialisations must be declared before
 * their use.
 */
#pragma once
// Project groups as stored in the key-value store and as the shell sees them: the group,
// its folders and its remote host bindings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/enumerations.hpp"

namespace host::records {

struct ProjectGroupRoot {
  std::string path;
  std::string name;
  // A stored number that is independent of the element's index in the roots list. Nothing here
  // sorts by it or keeps it unique.
  std::int64_t position = 0;
  friend bool operator==(const ProjectGroupRoot&, const ProjectGroupRoot&) = default;
};

template <>
struct RecordTraits<ProjectGroupRoot> {
  using R = ProjectGroupRoot;
  static constexpr std::string_view name = "ProjectGroupRoot";
  static inline const auto fields = std::tuple{
      required("path", &R::path),
      required("name", &R::name),
      required("position", &R::position),
  };
};

// Strict: a binding that names anything else is refused rather than half understood.
struct RemoteProjectHost {
  std::string hostKey;
  // Empty when absent, so an empty path and a missing one cannot be told apart.
  std::string path;
  std::optional<std::string> hostProjectId;
  std::optional<std::string> label;
  friend bool operator==(const RemoteProjectHost&, const RemoteProjectHost&) = default;
};

template <>
struct RecordTraits<RemoteProjectHost> {
  using R = RemoteProjectHost;
  static constexpr std::string_view name = "RemoteProjectHost";
  // The other records here do not set this flag. {"hostKey":"h"} decodes with an empty path, but
  // {"hostKey":"h","port":1} is refused, so a new member must enter the table before anyone sends
  // it.
  static constexpr bool strict = true;
  static inline const auto fields = std::tuple{
      required("hostKey", &R::hostKey),
      defaulted("path", &R::path, std::string{}),
      optional("hostProjectId", &R::hostProjectId, may_end),
      optional("label", &R::label, may_end),
  };
};

struct ProjectGroupRecord {
  std::string id;
  std::string name;
  // Kept apart from roots. The record does not check that this path is one of them, so code that
  // changes either has to keep them in step.
  std::string primaryPath;
  std::vector<ProjectGroupRoot> roots;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool pinned = false;
  std::int64_t lastOpenedAt = 0;
  bool legacy = false;
  std::vector<std::string> detachedPaths;
  // The fallback in the table is the same value; keep the two equal, so that a group built in code
  // matches one read without a category.
  ProjectCategory category = ProjectCategory::local;
  std::vector<RemoteProjectHost> hosts;
  friend bool operator==(const ProjectGroupRecord&, const ProjectGroupRecord&) = default;
};

template <>
struct RecordTraits<ProjectGroupRecord> {
  using R = ProjectGroupRecord;
  static constexpr std::string_view name = "ProjectGroupRecord";
  // The last four entries may be absent and take their fallbacks. Roots has none: an empty list is
  // accepted, a missing one is an error.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("primaryPath", &R::primaryPath),
      required("roots", &R::roots),
      required("createdAt", &R::createdAt),
      required("updatedAt", &R::updatedAt),
      required("pinned", &R::pinned),
      required("lastOpenedAt", &R::lastOpenedAt),
      defaulted("legacy", &R::legacy, false),
      defaulted("detachedPaths", &R::detachedPaths, std::vector<std::string>{}),
      defaulted("category", &R::category, ProjectCategory::local),
      defaulted("hosts", &R::hosts, std::vector<RemoteProjectHost>{}),
  };
};

// Decoders from a parsed value: an object by member name, an array in declaration order.
inline FromValue<RemoteProjectHost> deserialize_remote_project_host(const Json& v) {
  // The result is a FromValue and not a bare record, so a caller has to deal with failure before
  // using the binding.
  return decode_value<RemoteProjectHost>(v);
}
inline FromValue<ProjectGroupRecord> deserialize_project_group_record(const Json& v) {
  return decode_value<ProjectGroupRecord>(v);
}

inline Json serialize_project_group_record(const ProjectGroupRecord& group) { return encode(group); }
// Encodes the bare category, for use outside a whole group.
inline Json serialize_project_category(ProjectCategory category) { return encode(category); }

}  // namespace host::records
