/*
 * Gives the review and permission types their JSON form: each enumeration gets a list of spellings
 * and each struct a tuple of field descriptors, which the shared record Codec walks to read and
 * write them. The types nest, a SnapshotSummary holding hunks and a hunk holding lines, so
 * encoding a summary runs through all three. A member has to appear both in the struct and in the
 * tuple to reach JSON, and its place in the tuple is its position in the array form.
 */
#pragma once
// Permission prompts of tool calls and review snapshots of changed files, as the shell
// receives them, and the metadata file kept with each snapshot.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/enumerations.hpp"

namespace host::records {

// The order of the enumerators has to match the names array in the EnumTraits specialization
// below; this holds for the other enumerations here too.
enum class PermissionDecision { allow_once, allow_session, deny };
enum class RiskLevel { low, medium, high };
enum class SnapshotOperation { write, edit, remove };
enum class ChangeKind { added, modified, deleted };
enum class SnapshotState { active, rolled_back };
enum class DiffKind { context, add, del };
enum class RollbackStatus { rolled_back, already_rolled_back, conflict, unavailable };

template <>
struct EnumTraits<PermissionDecision> {
  // The size is written by hand. A surplus name would not compile, but a missing one would leave
  // an empty string_view at the end, so change the count, the names and the enumerators together.
  static constexpr std::array<std::string_view, 3> names{"allow-once", "allow-session", "deny"};
};
template <>
struct EnumTraits<RiskLevel> {
  static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};
};
template <>
struct EnumTraits<SnapshotOperation> {
  // The third enumerator is called remove because delete is a C++ keyword; its JSON spelling is
  // still "delete".
  static constexpr std::array<std::string_view, 3> names{"write", "edit", "delete"};
};
template <>
struct EnumTraits<ChangeKind> {
  // These spellings describe the file's change and differ from the operation names above:
  // "deleted" here, "delete" there.
  static constexpr std::array<std::string_view, 3> names{"added", "modified", "deleted"};
};
template <>
struct EnumTraits<SnapshotState> {
  // Spelled in camel case, unlike the hyphenated permission decisions, so the text cannot be
  // derived from the enumerator by one common rule.
  static constexpr std::array<std::string_view, 2> names{"active", "rolledBack"};
};
template <>
struct EnumTraits<DiffKind> {
  static constexpr std::array<std::string_view, 3> names{"context", "add", "del"};
};
template <>
struct EnumTraits<RollbackStatus> {
  static constexpr std::array<std::string_view, 4> names{"rolledBack", "alreadyRolledBack", "conflict", "unavailable"};
};

// A tool call waiting for the user's decision.
struct PermissionRequest {
  std::string requestId;
  std::string sessionId;
  std::string toolCallId;
  std::string toolName;
  // The default serves objects built in code. When reading, risk is a required member, so its
  // absence is an error and not low.
  RiskLevel risk = RiskLevel::low;
  // Held as raw Json, so the arguments of any tool fit without a type of their own.
  Json argsPreview;
  std::string reason;
  std::optional<std::string> commandShellId;
  std::string createdAt;
  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
};

template <>
struct RecordTraits<PermissionRequest> {
  using R = PermissionRequest;
  static constexpr std::string_view name = "PermissionRequest";
  // The JSON names repeat the member names here, but they are separate strings: renaming a member
  // leaves the format as it is, and changing a string alters it.
  static inline const auto fields = std::tuple{
      required("requestId", &R::requestId),
      required("sessionId", &R::sessionId),
      required("toolCallId", &R::toolCallId),
      required("toolName", &R::toolName),
      required("risk", &R::risk),
      required("argsPreview", &R::argsPreview),
      required("reason", &R::reason),
      optional("commandShellId", &R::commandShellId),
      required("createdAt", &R::createdAt),
  };
};

struct DiffLine {
  DiffKind kind = DiffKind::context;  // a context or del line is the earlier text, an add line the new one
  std::string text;
  friend bool operator==(const DiffLine&, const DiffLine&) = default;
};

template <>
struct RecordTraits<DiffLine> {
  static constexpr std::string_view name = "DiffLine";
  // The JSON name is "type" although the member is kind. An added line reads
  // {"type":"add","text":"x"}, or ["add","x"] in array form.
  static inline const auto fields = std::tuple{
      required("type", &DiffLine::kind),
      required("text", &DiffLine::text),
  };
};

struct DiffHunk {
  std::string header;  // "@@ -a,b +c,d @@"
  // Kept in order; the prefix of a line is carried by its kind, not by the text's first character.
  std::vector<DiffLine> lines;
  friend bool operator==(const DiffHunk&, const DiffHunk&) = default;
};

template <>
struct RecordTraits<DiffHunk> {
  static constexpr std::string_view name = "DiffHunk";
  static inline const auto fields = std::tuple{
      required("header", &DiffHunk::header),
      required("lines", &DiffHunk::lines),
  };
};

// What the shell shows of one review snapshot.
struct SnapshotSummary {
  // One byte wide, so the type holds versions from 0 to 255.
  std::uint8_t version = 1;
  std::string snapshot_id;
  std::string message_id;
  std::string path;
  // Operation says what the tool did, status how the file changed and state whether the change
  // still stands; the three are stored separately.
  SnapshotOperation operation = SnapshotOperation::write;
  ChangeKind status = ChangeKind::modified;
  SnapshotState state = SnapshotState::active;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::vector<DiffHunk> hunks;
  bool binary = false;
  bool truncated = false;
  bool reversible = false;
  std::optional<std::string> before_hash;
  std::optional<std::string> after_hash;
  friend bool operator==(const SnapshotSummary&, const SnapshotSummary&) = default;
};

template <>
struct RecordTraits<SnapshotSummary> {
  using R = SnapshotSummary;
  static constexpr std::string_view name = "SnapshotSummary";
  // Binary and truncated fall back to false when absent and are left out while they are false.
  // Reversible is also a bool but required, so a reader can count on finding it.
  static inline const auto fields = std::tuple{
      required("version", &R::version),
      required("snapshotId", &R::snapshot_id),
      required("messageId", &R::message_id),
      required("path", &R::path),
      required("operation", &R::operation),
      required("status", &R::status),
      required("state", &R::state),
      required("additions", &R::additions),
      required("deletions", &R::deletions),
      required("hunks", &R::hunks),
      unwritten_when_default(defaulted("binary", &R::binary, false)),
      unwritten_when_default(defaulted("truncated", &R::truncated, false)),
      required("reversible", &R::reversible),
      optional("beforeHash", &R::before_hash),
      optional("afterHash", &R::after_hash),
  };
};

// The outcome of rolling back one review snapshot.
struct RollbackResult {
  // A result that nobody filled in says unavailable and so does not claim a rollback.
  RollbackStatus status = RollbackStatus::unavailable;
  std::string snapshot_id;
  std::string message_id;
  std::string path;
  friend bool operator==(const RollbackResult&, const RollbackResult&) = default;
};

template <>
struct RecordTraits<RollbackResult> {
  using R = RollbackResult;
  static constexpr std::string_view name = "RollbackResult";
  static inline const auto fields = std::tuple{
      required("status", &R::status),
      required("snapshotId", &R::snapshot_id),
      required("messageId", &R::message_id),
      required("path", &R::path),
  };
};

// A snapshot's "meta.json": read by member name or in record order, unknown members skipped.
struct SnapshotMeta {
  // Has no snapshot id, line counts or hunks, so a SnapshotSummary cannot be built from this
  // record alone.
  std::uint8_t version = 1;
  std::string session_id;
  std::string message_id;
  std::string path;  // relative to the workspace folder, "/" separators
  SnapshotOperation operation = SnapshotOperation::write;
  // The exists flags and the optional hashes are read independently of each other; code that fills
  // this record has to keep them in agreement.
  bool before_exists = false;
  std::optional<std::string> before_hash;
  bool after_exists = false;
  std::optional<std::string> after_hash;
  bool reversible = false;
  SnapshotState state = SnapshotState::active;
  friend bool operator==(const SnapshotMeta&, const SnapshotMeta&) = default;
};

template <>
struct RecordTraits<SnapshotMeta> {
  using M = SnapshotMeta;
  static constexpr std::string_view name = "SnapshotMeta";
  // Because the array form is accepted, positions matter: beforeHash is element 6 and afterExists
  // element 7, counted from 0. A member inserted in the middle would shift the later ones for
  // files kept as arrays.
  static inline const auto fields = std::tuple{
      required("version", &M::version),
      required("sessionId", &M::session_id),
      required("messageId", &M::message_id),
      required("path", &M::path),
      required("operation", &M::operation),
      required("beforeExists", &M::before_exists),
      optional("beforeHash", &M::before_hash),
      required("afterExists", &M::after_exists),
      optional("afterHash", &M::after_hash),
      required("reversible", &M::reversible),
      required("state", &M::state),
  };
};

// Inline because the definition sits in a header that several sources may include; encode picks
// the Codec from the argument's type.
inline Json serialize_permission_request(const PermissionRequest& r) { return encode(r); }
inline Json serialize_rollback_result(const RollbackResult& r) { return encode(r); }

}  // namespace host::records
