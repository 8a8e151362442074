/*
 * Describes revision data to the shared record Codec, a plain struct paired with a tuple of JSON
 * names for each record. RevisionResult embeds a RevisionRootSummary as a nested object, while
 * RevisionState repeats the same three members at its own level and adds the message itself.
 * Nothing is computed here; the counts and indexes are taken as the caller sets them.
 */
#pragma once
// The revision records handed to the shell: one stored revision, the short and full state of
// a revised user message, and the outcome of cutting a session back.
#include <cstdint>
#include <optional>
#include <string>

#include "core/records/codec.hpp"
#include "core/records/messages.hpp"

namespace host::records {

struct RevisionInfo {
  // Signed 64-bit and starting at 0; the codec sets no lower bound of its own here.
  std::int64_t revisionIndex = 0;
  bool isActive = false;
  std::string createdAt;
  std::int64_t messageCount = 0;
  friend bool operator==(const RevisionInfo&, const RevisionInfo&) = default;
};

template <>
struct RecordTraits<RevisionInfo> {
  using R = RevisionInfo;
  static constexpr std::string_view name = "RevisionInfo";
  static inline const auto fields = std::tuple{
      required("revisionIndex", &R::revisionIndex),
      required("isActive", &R::isActive),
      required("createdAt", &R::createdAt),
      required("messageCount", &R::messageCount),
  };
};

struct RevisionRootSummary {
  std::string rootUserId;
  std::int64_t revisionCount = 0;
  std::int64_t activeRevision = 0;
  friend bool operator==(const RevisionRootSummary&, const RevisionRootSummary&) = default;
};

template <>
struct RecordTraits<RevisionRootSummary> {
  using R = RevisionRootSummary;
  static constexpr std::string_view name = "RevisionRootSummary";
  // The same three names appear in the tuple of RevisionState, so a rename in the format has to be
  // made in both.
  static inline const auto fields = std::tuple{
      required("rootUserId", &R::rootUserId),
      required("revisionCount", &R::revisionCount),
      required("activeRevision", &R::activeRevision),
  };
};

struct RevisionResult {
  // Starts as true, so code that reports a failure through this record has to clear it.
  bool ok = true;
  std::int64_t keptCount = 0;
  std::int64_t discardedCount = 0;
  // Empty when no turn id is given. This and revision are declared nullable, not optional as in
  // other records; the helper settles how an empty value is treated, so the two are not
  // interchangeable.
  std::optional<std::string> abortedTurnId;
  std::optional<RevisionRootSummary> revision;
  friend bool operator==(const RevisionResult&, const RevisionResult&) = default;
};

template <>
struct RecordTraits<RevisionResult> {
  using R = RevisionResult;
  static constexpr std::string_view name = "RevisionResult";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      required("keptCount", &R::keptCount),
      required("discardedCount", &R::discardedCount),
      nullable("abortedTurnId", &R::abortedTurnId),
      nullable("revision", &R::revision),
  };
};

struct RevisionState {
  std::string rootUserId;
  std::int64_t revisionCount = 0;
  std::int64_t activeRevision = 0;
  bool archived = false;
  // Encoded through the Codec for UiMessage, so a change to that record's format shows up inside
  // this one.
  UiMessage root;
  friend bool operator==(const RevisionState&, const RevisionState&) = default;
};

template <>
struct RecordTraits<RevisionState> {
  using R = RevisionState;
  static constexpr std::string_view name = "RevisionState";
  static inline const auto fields = std::tuple{
      required("rootUserId", &R::rootUserId),
      required("revisionCount", &R::revisionCount),
      required("activeRevision", &R::activeRevision),
      required("archived", &R::archived),
      required("root", &R::root),
  };
};

}  // namespace host::records
