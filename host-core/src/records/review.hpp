#pragma once
// Permission prompts of tool calls and review snapshots of changed files, as the shell
// receives them; the enumeration readers of a snapshot's metadata file.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec.hpp"

namespace host::records {

enum class PermissionDecision { allow_once, allow_session, deny };
enum class RiskLevel { low, medium, high };
enum class SnapshotOperation { write, edit, remove };
enum class ChangeKind { added, modified, deleted };
enum class SnapshotState { active, rolled_back };

template <>
struct EnumTraits<PermissionDecision> {
  static constexpr std::array<std::string_view, 3> names{"allow-once", "allow-session", "deny"};
};
template <>
struct EnumTraits<RiskLevel> {
  static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};
};
template <>
struct EnumTraits<SnapshotOperation> {
  static constexpr std::array<std::string_view, 3> names{"write", "edit", "delete"};
};
template <>
struct EnumTraits<ChangeKind> {
  static constexpr std::array<std::string_view, 3> names{"added", "modified", "deleted"};
};
template <>
struct EnumTraits<SnapshotState> {
  static constexpr std::array<std::string_view, 2> names{"active", "rolledBack"};
};

// A tool call waiting for the user's decision.
struct PermissionRequest {
  std::string requestId;
  std::string sessionId;
  std::string toolCallId;
  std::string toolName;
  RiskLevel risk = RiskLevel::low;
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
  std::string type;  // "context", "add" or "del"
  std::string text;
  friend bool operator==(const DiffLine&, const DiffLine&) = default;
};

template <>
struct RecordTraits<DiffLine> {
  static constexpr std::string_view name = "DiffLine";
  static inline const auto fields = std::tuple{
      required("type", &DiffLine::type),
      required("text", &DiffLine::text),
  };
};

struct DiffHunk {
  std::string header;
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
  std::uint8_t version = 0;
  std::string snapshotId;
  std::string messageId;
  std::string path;
  SnapshotOperation operation = SnapshotOperation::write;
  ChangeKind status = ChangeKind::modified;
  SnapshotState state = SnapshotState::active;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::vector<DiffHunk> hunks;
  bool binary = false;
  bool truncated = false;
  bool reversible = false;
  std::optional<std::string> beforeHash;
  std::optional<std::string> afterHash;
  friend bool operator==(const SnapshotSummary&, const SnapshotSummary&) = default;
};

template <>
struct RecordTraits<SnapshotSummary> {
  using R = SnapshotSummary;
  static constexpr std::string_view name = "SnapshotSummary";
  static inline const auto fields = std::tuple{
      required("version", &R::version),
      required("snapshotId", &R::snapshotId),
      required("messageId", &R::messageId),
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
      optional("beforeHash", &R::beforeHash),
      optional("afterHash", &R::afterHash),
  };
};

struct RollbackResult {
  std::string status;  // "rolledBack", "alreadyRolledBack", "conflict" or "unavailable"
  std::string snapshotId;
  std::string messageId;
  std::string path;
  friend bool operator==(const RollbackResult&, const RollbackResult&) = default;
};

template <>
struct RecordTraits<RollbackResult> {
  using R = RollbackResult;
  static constexpr std::string_view name = "RollbackResult";
  static inline const auto fields = std::tuple{
      required("status", &R::status),
      required("snapshotId", &R::snapshotId),
      required("messageId", &R::messageId),
      required("path", &R::path),
  };
};

inline Json serialize_permission_request(const PermissionRequest& r) { return encode(r); }
inline Json serialize_snapshot_summary(const SnapshotSummary& s) { return encode(s); }
inline Json serialize_rollback_result(const RollbackResult& r) { return encode(r); }

// The member names of a snapshot's metadata file, in declaration order.
inline constexpr std::array<std::string_view, 11> kSnapshotMetaFields{
    "version", "sessionId", "messageId", "path", "operation", "beforeExists",
    "beforeHash", "afterExists", "afterHash", "reversible", "state"};

inline std::size_t snapshot_meta_field(std::string_view name) { return field_position(kSnapshotMetaFields, name); }

}  // namespace host::records
