#pragma once
// The answers of the agent-import and memory-import requests. The job, job list, origin list and
// document list are the stores' own views.
#include <cstdint>
#include <optional>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

// An import job, or null when there is none by that id.
struct ImportJobAnswer {
  std::optional<Json> job;
  friend bool operator==(const ImportJobAnswer&, const ImportJobAnswer&) = default;
};

struct ImportJobsAnswer {
  Json jobs;
  friend bool operator==(const ImportJobsAnswer&, const ImportJobsAnswer&) = default;
};

struct ImportOriginsAnswer {
  Json origins;
  friend bool operator==(const ImportOriginsAnswer&, const ImportOriginsAnswer&) = default;
};

// What an undo did: the counts by outcome and the job's items as they stand after it.
struct ImportUndoAnswer {
  std::string jobId;
  std::int64_t removed = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  Json items;
  friend bool operator==(const ImportUndoAnswer&, const ImportUndoAnswer&) = default;
};

struct MemoryDocumentsAnswer {
  Json documents;
  friend bool operator==(const MemoryDocumentsAnswer&, const MemoryDocumentsAnswer&) = default;
};

struct MemoryUndoAnswer {
  bool removed = false;
  friend bool operator==(const MemoryUndoAnswer&, const MemoryUndoAnswer&) = default;
};

template <>
struct RecordTraits<ImportJobAnswer> {
  using R = ImportJobAnswer;
  static constexpr std::string_view name = "ImportJobAnswer";
  static inline const auto fields = std::tuple{
      nullable("job", &R::job),
  };
};

template <>
struct RecordTraits<ImportJobsAnswer> {
  using R = ImportJobsAnswer;
  static constexpr std::string_view name = "ImportJobsAnswer";
  static inline const auto fields = std::tuple{
      required("jobs", &R::jobs),
  };
};

template <>
struct RecordTraits<ImportOriginsAnswer> {
  using R = ImportOriginsAnswer;
  static constexpr std::string_view name = "ImportOriginsAnswer";
  static inline const auto fields = std::tuple{
      required("origins", &R::origins),
  };
};

template <>
struct RecordTraits<ImportUndoAnswer> {
  using R = ImportUndoAnswer;
  static constexpr std::string_view name = "ImportUndoAnswer";
  static inline const auto fields = std::tuple{
      required("jobId", &R::jobId),
      required("removed", &R::removed),
      required("skipped", &R::skipped),
      required("failed", &R::failed),
      required("items", &R::items),
  };
};

template <>
struct RecordTraits<MemoryDocumentsAnswer> {
  using R = MemoryDocumentsAnswer;
  static constexpr std::string_view name = "MemoryDocumentsAnswer";
  static inline const auto fields = std::tuple{
      required("documents", &R::documents),
  };
};

template <>
struct RecordTraits<MemoryUndoAnswer> {
  using R = MemoryUndoAnswer;
  static constexpr std::string_view name = "MemoryUndoAnswer";
  static inline const auto fields = std::tuple{
      required("removed", &R::removed),
  };
};

}  // namespace host::records
