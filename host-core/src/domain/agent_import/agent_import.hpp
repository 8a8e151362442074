#pragma once
// The journal of imports from other agent installations (jobs, their items and the origins
// of the objects they created), the memory documents those imports write, and the undo of
// a whole job. Failure texts carry their code ("INVALID_PARAMS: …"); the error codes are
// those of this request family (1002, 1003, 1004).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/agent_capabilities/state_files.hpp"
#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/imports.hpp"
#include "domain/sessions/message_index.hpp"

namespace host::agent_import {

using Json = nlohmann::json;

// The plug-in id under which agent-imported sessions are owned.
inline constexpr std::string_view kAgentImportPluginId = "builtin.agent-import";
inline constexpr std::int64_t kMaxJobItems = 5000;
inline constexpr std::size_t kMaxPreviousBytes = 262144;

// The phase the shell shows for a job status.
std::string_view phase_of_status(std::string_view status);

// A job as the shell reads it: members by name; "items" only where attached.
Result<Json> begin_job(db::DbConnection& db, const records::JobBeginInput& input);
Status record_job_item(db::DbConnection& db, const records::JobItemInput& input);
// Whether a job had that id; an unknown one changes nothing.
Result<bool> set_job_status(db::DbConnection& db, std::string_view job_id, std::string_view status);
// "NOT_FOUND: import job" when there is no such job.
Result<Json> finish_job(db::DbConnection& db, const records::JobFinishInput& input);
Result<std::optional<Json>> get_job(db::DbConnection& db, std::string_view job_id);
Result<Json> list_jobs(db::DbConnection& db, const std::optional<std::string>& source_id, std::int64_t limit);
Result<Json> list_job_items(db::DbConnection& db, std::string_view job_id);
Status recount_job_items(db::DbConnection& db, std::string_view job_id);

struct OriginInput {
  std::string sourceId, unit, externalId, targetKind, targetId, fingerprint, jobId;
};
Status record_origin(db::DbConnection& db, const OriginInput& origin);
// The recorded origins of one import source: [{"externalId","unit"}…] in query order.
Result<Json> list_origins(db::DbConnection& db, std::string_view source_id);

// One done item as the undo reads it.
struct UndoTarget {
  std::string item_key, unit, target_kind, target_id;
  Json target_meta;
  std::string fingerprint;
};
Result<std::vector<UndoTarget>> list_done_items(db::DbConnection& db, std::string_view job_id);
// "undone" or "undo_skipped", then the recount.
Status mark_item_undo_status(db::DbConnection& db, std::string_view job_id, std::string_view item_key,
                             std::string_view status);
Status update_item_status(db::DbConnection& db, std::string_view job_id, std::string_view item_key,
                          std::string_view status, std::string_view error_code, std::string_view error_detail);
Status delete_item_origin(db::DbConnection& db, std::string_view job_id, std::string_view target_kind,
                          std::string_view target_id);

// ---- memory documents ----
inline constexpr std::size_t kMaxMemoryDocuments = 200;
inline constexpr std::size_t kMaxMemoryDocumentBytes = 1048576;

// The file name a document gets from its name in the source.
std::string memory_file_name(std::string_view name);
// The checked relative path inside a memory folder, or the refusal.
Result<std::string> check_memory_relative_path(std::string_view path);
Result<Json> import_memory_documents(const std::string& data_dir, const std::vector<records::MemoryDocumentInput>& docs,
                                     fs::Filesystem& fs = fs::real());
// True when the document was removed, false when it was absent or changed.
Result<bool> undo_memory_document(const std::string& data_dir, const records::MemoryUndoInput& input,
                                  fs::Filesystem& fs = fs::real());

// ---- undo of a whole job ----
std::string session_fingerprint(std::string_view title, std::string_view updated_at, std::int64_t message_count);

struct UndoContext {
  sessions::StoreContext store;
  agent_capabilities::CapabilityState& capabilities;
};
// {jobId, removed, skipped, failed, items}.
Result<Json> undo_job(UndoContext& ctx, std::string_view job_id);

}  // namespace host::agent_import
