/*
 * Shapes the project answers: plain structs, their field tables and one-line encoders that hand a
 * struct to the generic codec. A group's context nests the folder record taken from the project
 * group header and the memory document defined here. C++ member names and JSON names are
 * independent, and the tables are where they meet.
 */
#pragma once
// The JSON forms of projects, memory documents and a project group's context, as the
// project and project-group requests answer them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/project_groups.hpp"

namespace host::records {

struct ProjectRecord {
  std::int64_t id = 0;
  std::string path;
  std::string name;
  bool pinned = false;
  std::int64_t created_at = 0;
  std::int64_t last_opened_at = 0;
  // Compares the timestamps too, so two records of the same project differ once it has been opened
  // again and last_opened_at has changed.
  bool operator==(const ProjectRecord&) const = default;
};

struct MemoryEntry {
  std::string id;
  std::string title;
  std::string content;
  bool operator==(const MemoryEntry&) const = default;
};

// Has no equality operator, and neither has the group context that holds it; comparing either does
// not compile.
struct ProjectMemory {
  std::string content;
  // None and an empty list are different: none leaves the member out, while an empty list is still
  // a list. Keep the distinction when filling it.
  std::optional<std::vector<MemoryEntry>> entries;
  std::int64_t updated_at = 0;
};

// The current workspace as workspace.get and workspace.set answer it.
struct SessionProject {
  std::string path;
  std::string name;
  std::optional<std::string> project_group_id;
  std::optional<std::string> category;
};

template <>
struct RecordTraits<SessionProject> {
  using R = SessionProject;
  static constexpr std::string_view name = "SessionProject";
  // These JSON names use underscores, unlike createdAt or groupId in the other tables. Readers
  // match the exact spelling, so do not bring them into line.
  static inline const auto fields = std::tuple{
      required("path", &R::path),
      required("name", &R::name),
      optional("project_group_id", &R::project_group_id),
      optional("category", &R::category),
  };
};

template <>
struct RecordTraits<ProjectRecord> {
  using R = ProjectRecord;
  static constexpr std::string_view name = "ProjectRecord";
  // Maps created_at to "createdAt" and last_opened_at to "lastOpenedAt". Renaming a C++ member
  // leaves the JSON as it is; changing the quoted text changes the format.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("path", &R::path),
      required("name", &R::name),
      required("pinned", &R::pinned),
      required("createdAt", &R::created_at),
      required("lastOpenedAt", &R::last_opened_at),
  };
};

template <>
struct RecordTraits<MemoryEntry> {
  using R = MemoryEntry;
  // Differs from the C++ type name, as does the name of the memory document below, so a search for
  // one does not find the other.
  static constexpr std::string_view name = "ProjectMemoryEntry";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("title", &R::title),
      required("content", &R::content),
  };
};

// `entries` is left out, never null, when the document has no entry list.
template <>
struct RecordTraits<ProjectMemory> {
  using R = ProjectMemory;
  static constexpr std::string_view name = "ProjectMemoryDocument";
  static inline const auto fields = std::tuple{
      required("content", &R::content),
      optional("entries", &R::entries, may_end),
      required("updatedAt", &R::updated_at),
  };
};

// A stored group's folders, instructions and memory, for work inside the group.
struct ProjectGroupContext {
  std::string groupId;
  std::vector<ProjectGroupRoot> roots;
  // Plain text that is required in the JSON: a group without instructions has an empty string
  // here, not an absent member.
  std::string instructions;
  ProjectMemory memory;
};

template <>
struct RecordTraits<ProjectGroupContext> {
  using R = ProjectGroupContext;
  static constexpr std::string_view name = "ProjectGroupContext";
  static inline const auto fields = std::tuple{
      required("groupId", &R::groupId),
      required("roots", &R::roots),
      required("instructions", &R::instructions),
      required("memory", &R::memory),
  };
};

inline Json serialize_project(const ProjectRecord& project) { return encode(project); }
// Writes the whole entry, content included, although the function name speaks of a reference.
inline Json serialize_document_ref(const MemoryEntry& entry) { return encode(entry); }
inline Json serialize_project_memory(const ProjectMemory& memory) { return encode(memory); }
inline Json serialize_project_group_context(const ProjectGroupContext& context) { return encode(context); }

}  // namespace host::records
