/*
 * Declares the input records for import jobs, memory documents, plug-in messages and suggestions,
 * together with the tables that map JSON names to members. Each RecordTraits table says whether a
 * member is required, optional or has a default, and the codec works from the table rather than
 * from the struct. A new member therefore needs an entry in both places. The structs carry data
 * and do no checking of their own: statuses, scopes and hashes are plain strings whose meaning is
 * left to the code that uses them.
 */
#pragma once
// Agent import jobs, memory documents and suggestions, plug-in session messages and
// skill-evolution suggestions.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/records/codec.hpp"
#include "core/records/enumerations.hpp"

namespace host::records {

// The two JSON members use a null value instead of std::optional, so a reader tests them with
// is_null() and cannot tell an absent member from one given as null.
struct JobBeginInput {
  std::string sourceId;
  std::string adapterVersion;
  std::string scanToken;
  std::string conflictPolicy;
  std::optional<std::string> sourceRoot;
  std::optional<std::string> sourceVersion;
  std::optional<std::string> clientRequestId;
  Json selection;    // null when not given
  Json destination;  // null when not given
  std::int64_t totalItems = 0;
  friend bool operator==(const JobBeginInput&, const JobBeginInput&) = default;
};

template <>
struct RecordTraits<JobBeginInput> {
  using R = JobBeginInput;
  static constexpr std::string_view name = "JobBeginInput";
  // Names and member pointers are paired by hand. Most members share the type std::string, so two
  // swapped pointers would still compile and would quietly exchange the values.
  static inline const auto fields = std::tuple{
      required("sourceId", &R::sourceId),
      required("adapterVersion", &R::adapterVersion),
      required("scanToken", &R::scanToken),
      required("conflictPolicy", &R::conflictPolicy),
      optional("sourceRoot", &R::sourceRoot, may_end),
      optional("sourceVersion", &R::sourceVersion, may_end),
      optional("clientRequestId", &R::clientRequestId, may_end),
      defaulted("selection", &R::selection, Json(nullptr)),
      defaulted("destination", &R::destination, Json(nullptr)),
      defaulted("totalItems", &R::totalItems, 0),
  };
};

// Nothing here links `status` to the error members: a failed status without an error code, or a
// code beside any other status, can be held just as well.
struct JobFinishInput {
  std::string jobId;
  std::string status;
  std::optional<std::string> errorCode;
  std::optional<std::string> errorMessage;
  friend bool operator==(const JobFinishInput&, const JobFinishInput&) = default;
};

template <>
struct RecordTraits<JobFinishInput> {
  using R = JobFinishInput;
  static constexpr std::string_view name = "JobFinishInput";
  static inline const auto fields = std::tuple{
      required("jobId", &R::jobId),
      required("status", &R::status),
      optional("errorCode", &R::errorCode, may_end),
      optional("errorMessage", &R::errorMessage, may_end),
  };
};

// One item of a job, tied to it by `jobId` and named within the request by `itemKey`. The optional
// members stay empty when not given, so code using them must test before dereferencing.
struct JobItemInput {
  std::string jobId;
  std::string itemKey;
  std::string unit;
  std::optional<std::string> externalId;
  std::optional<std::string> displayName;
  std::string status;
  std::optional<std::string> conflict;
  std::optional<std::string> targetKind;
  std::optional<std::string> targetId;
  std::optional<Json> targetMeta;  // none when absent or null
  std::optional<std::string> fingerprint;
  std::optional<Json> previous;
  // `bytes` falls back to 0, so a missing size and a size of zero look the same. `messageCount` is
  // optional and keeps the two apart.
  std::int64_t bytes = 0;
  std::optional<std::int64_t> messageCount;
  std::optional<std::string> errorCode;
  std::optional<std::string> errorDetail;
  friend bool operator==(const JobItemInput&, const JobItemInput&) = default;
};

template <>
struct RecordTraits<JobItemInput> {
  using R = JobItemInput;
  static constexpr std::string_view name = "JobItemInput";
  // `bytes` is the one member with a default; the members marked required have no fallback, so a
  // new one added as required makes requests without it fail to decode.
  static inline const auto fields = std::tuple{
      required("jobId", &R::jobId),
      required("itemKey", &R::itemKey),
      required("unit", &R::unit),
      optional("externalId", &R::externalId, may_end),
      optional("displayName", &R::displayName, may_end),
      required("status", &R::status),
      optional("conflict", &R::conflict, may_end),
      optional("targetKind", &R::targetKind, may_end),
      optional("targetId", &R::targetId, may_end),
      optional("targetMeta", &R::targetMeta, may_end),
      optional("fingerprint", &R::fingerprint, may_end),
      optional("previous", &R::previous, may_end),
      defaulted("bytes", &R::bytes, 0),
      optional("messageCount", &R::messageCount, may_end),
      optional("errorCode", &R::errorCode, may_end),
      optional("errorDetail", &R::errorDetail, may_end),
  };
};

struct MemoryDocumentInput {
  std::string name;
  std::string content;
  // The default is stated twice: this initializer serves objects built in code, the entry in the
  // field table serves decoded ones. Change both together, or the two ways of making the record
  // will disagree.
  std::string scope = "global";
  std::optional<std::string> projectPath;
  std::optional<std::string> relativePath;  // judged by the import service, not here
  // Starts as false, so a request that does not mention overwriting does not ask for it.
  bool overwrite = false;
  friend bool operator==(const MemoryDocumentInput&, const MemoryDocumentInput&) = default;
};

template <>
struct RecordTraits<MemoryDocumentInput> {
  using R = MemoryDocumentInput;
  static constexpr std::string_view name = "MemoryDocumentInput";
  static inline const auto fields = std::tuple{
      required("name", &R::name),
      required("content", &R::content),
      defaulted("scope", &R::scope, "global"),
      optional("projectPath", &R::projectPath, may_end),
      optional("relativePath", &R::relativePath, may_end),
      defaulted("overwrite", &R::overwrite, false),
  };
};

// Both members are required, so an undo names the file and a hash together. The hash is a plain
// string: neither its length nor its digits are checked here.
struct MemoryUndoInput {
  std::string relativePath;
  std::string sha256;
  friend bool operator==(const MemoryUndoInput&, const MemoryUndoInput&) = default;
};

template <>
struct RecordTraits<MemoryUndoInput> {
  static constexpr std::string_view name = "MemoryUndoInput";
  static inline const auto fields = std::tuple{
      required("relativePath", &MemoryUndoInput::relativePath),
      required("sha256", &MemoryUndoInput::sha256),
  };
};

// `role`, `createdAt` and `toolStatus` are plain strings, so an unexpected role or a malformed
// time gets through decoding and has to be handled later. The tool arguments and result may be
// JSON of any shape.
struct PluginMessageInput {
  std::string role;
  std::string content;
  std::string createdAt;
  std::optional<std::string> modelId;
  std::optional<std::string> providerId;
  std::optional<std::string> toolName;
  std::optional<std::string> toolCallId;
  std::optional<std::string> toolStatus;
  std::optional<Json> toolArgs;
  std::optional<Json> toolResult;
  friend bool operator==(const PluginMessageInput&, const PluginMessageInput&) = default;
};

template <>
struct RecordTraits<PluginMessageInput> {
  using R = PluginMessageInput;
  static constexpr std::string_view name = "PluginMessageInput";
  // The optional members are declared without may_end, unlike the optional members of the other
  // records here. Keep that difference in mind when copying an entry from one table to another.
  static inline const auto fields = std::tuple{
      required("role", &R::role),
      required("content", &R::content),
      required("createdAt", &R::createdAt),
      optional("modelId", &R::modelId),
      optional("providerId", &R::providerId),
      optional("toolName", &R::toolName),
      optional("toolCallId", &R::toolCallId),
      optional("toolStatus", &R::toolStatus),
      optional("toolArgs", &R::toolArgs),
      optional("toolResult", &R::toolResult),
  };
};

struct SuggestionCandidate {
  std::string skillName;
  // Decoded from the names in EnumTraits, "create" or "update". The initializer matters just for
  // objects built in code, because the table marks the member as required.
  SuggestionAction action = SuggestionAction::create;
  std::string summary;
  std::optional<std::string> rationale;
  // No range is imposed here, so a value such as 1.5 or -1 is kept as it is given.
  double confidence = 0;
  friend bool operator==(const SuggestionCandidate&, const SuggestionCandidate&) = default;
};

template <>
struct RecordTraits<SuggestionCandidate> {
  using R = SuggestionCandidate;
  static constexpr std::string_view name = "SuggestionCandidate";
  static inline const auto fields = std::tuple{
      required("skillName", &R::skillName),
      required("action", &R::action),
      required("summary", &R::summary),
      optional("rationale", &R::rationale, may_end),
      required("confidence", &R::confidence),
  };
};

// `scope` has no initializer, so an object built in code starts with an empty scope, where a
// MemoryDocumentInput would start with "global".
struct MemorySuggestionInput {
  std::string sessionId;
  std::optional<std::string> turnId;
  std::string scope;  // required here, unlike a memory document's
  std::optional<std::string> projectPath;
  std::string name;
  std::string content;
  std::optional<std::string> reuse;
  // A plain string, not one of the mode enumerations, so any text is accepted here.
  std::optional<std::string> mode;
  std::string sourceSignature;
  std::optional<std::string> modelKey;
  friend bool operator==(const MemorySuggestionInput&, const MemorySuggestionInput&) = default;
};

template <>
struct RecordTraits<MemorySuggestionInput> {
  using R = MemorySuggestionInput;
  static constexpr std::string_view name = "MemorySuggestionInput";
  // `turnId`, `projectPath`, `reuse`, `mode` and `modelKey` may be missing; the other five must be
  // given.
  static inline const auto fields = std::tuple{
      required("sessionId", &R::sessionId),
      optional("turnId", &R::turnId, may_end),
      required("scope", &R::scope),
      optional("projectPath", &R::projectPath, may_end),
      required("name", &R::name),
      required("content", &R::content),
      optional("reuse", &R::reuse, may_end),
      optional("mode", &R::mode, may_end),
      required("sourceSignature", &R::sourceSignature),
      optional("modelKey", &R::modelKey, may_end),
  };
};

// Member names of two records whose kinds belong to their own stores: a name's
// position, or the member count for any other name.
inline constexpr std::array<std::string_view, 14> kMemorySuggestionFields{
    "id", "sessionId", "turnId", "scope", "projectId", "name", "content",
    "reuse", "mode", "status", "sourceSignature", "modelKey", "createdAt", "resolvedAt"};
// "schemaVersion" is position 0, "id" is 1, and an unknown name gives 17. Inserting or moving a
// name shifts the positions after it, so code that relies on them must follow. The size is written
// by hand: too small fails to compile, too large leaves empty names at the end.
inline constexpr std::array<std::string_view, 17> kPluginManifestFields{
    "schemaVersion", "id", "name", "version", "main", "renderer", "rendererActions",
    "rendererCallMethods", "description", "i18n", "author", "permissions", "contributes",
    "ui", "fs", "enabledByDefault", "supersedes"};

// One recorded origin of an imported object.
struct ImportOriginRow {
  // Unit and external id stand side by side as plain strings; the type does not keep two rows from
  // holding the same pair.
  std::string unit;
  std::string externalId;
};

template <>
struct RecordTraits<ImportOriginRow> {
  using R = ImportOriginRow;
  static constexpr std::string_view name = "ImportOriginRow";
  static inline const auto fields = std::tuple{
      required("unit", &R::unit),
      required("externalId", &R::externalId),
  };
};

}  // namespace host::records
