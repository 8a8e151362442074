/*
 * Binds the agentImport.* and userMemory import requests to the agent import domain. Field tables
 * tell the record codec how to decode the parameter types declared here, and each route then calls
 * one domain function with the database, the data directory or both. Results pass through shared
 * helpers that reduce failures to this family's error codes and shape successes into answer
 * records. The routes run with the state lock already taken, so the handlers use the host
 * directly.
 */
#include "rpc/requests/agent_import_requests.hpp"

#include "domain/agent_import/agent_import.hpp"
#include "core/records/agent_import_answers.hpp"
#include "core/records/ok_answer.hpp"
#include "rpc/transport/params.hpp"

namespace host::rpc::agent_import_rpc {
namespace {

using Json = nlohmann::json;
namespace ai = agent_import;

// Texts are required: one of the wrong type is missing.
struct JobStatusParams {
  // Both members are plain texts at this stage; whether the status is a known one is left to
  // set_job_status.
  std::string job_id;
  std::string status;
};

struct JobParams {
  std::string job_id;
};

struct JobsListParams {
  // Without a source the empty optional goes on to list_jobs as it is.
  std::optional<std::string> source_id;
  // The same 20 stands in the field table below; change both together, so that a decoded request
  // and a default-built struct agree.
  std::int64_t limit = 20;
};

struct OriginsListParams {
  std::string source_id;
};

// An absent list imports nothing; one that does not decode is refused whole.
struct MemoryImportParams {
  std::vector<records::MemoryDocumentInput> documents;
};

}  // namespace
}  // namespace host::rpc::agent_import_rpc

namespace host::records {

// The field tables sit between two openings of the handler namespace: a specialization has to be
// declared in a namespace that encloses its template, and before the routes below first use it.
// Each table pairs a JSON name with the member it fills, as "jobId" with job_id.
template <>
struct RecordTraits<rpc::agent_import_rpc::JobStatusParams> {
  using R = rpc::agent_import_rpc::JobStatusParams;
  static constexpr std::string_view name = "ImportJobStatusParams";
  static inline const auto fields = std::tuple{
      required("jobId", &R::job_id),
      required("status", &R::status),
  };
};

template <>
struct RecordTraits<rpc::agent_import_rpc::JobParams> {
  using R = rpc::agent_import_rpc::JobParams;
  static constexpr std::string_view name = "ImportJobParams";
  static inline const auto fields = std::tuple{required("jobId", &R::job_id)};
};

template <>
struct RecordTraits<rpc::agent_import_rpc::JobsListParams> {
  using R = rpc::agent_import_rpc::JobsListParams;
  static constexpr std::string_view name = "ImportJobsListParams";
  // {"sourceId": "a"} decodes to that source with a limit of 20; {} decodes to no source with the
  // same limit.
  static inline const auto fields = std::tuple{
      optional("sourceId", &R::source_id),
      defaulted("limit", &R::limit, std::int64_t{20}),
  };
};

// This one describes a domain type, so the decoded request goes straight to record_origin without
// being copied from a parameter struct. All seven members are required.
template <>
struct RecordTraits<agent_import::OriginInput> {
  using R = agent_import::OriginInput;
  static constexpr std::string_view name = "ImportOriginParams";
  static inline const auto fields = std::tuple{
      required("sourceId", &R::sourceId),
      required("unit", &R::unit),
      required("externalId", &R::externalId),
      required("targetKind", &R::targetKind),
      required("targetId", &R::targetId),
      required("fingerprint", &R::fingerprint),
      required("jobId", &R::jobId),
  };
};

template <>
struct RecordTraits<rpc::agent_import_rpc::OriginsListParams> {
  using R = rpc::agent_import_rpc::OriginsListParams;
  static constexpr std::string_view name = "ImportOriginsListParams";
  static inline const auto fields = std::tuple{required("sourceId", &R::source_id)};
};

template <>
struct RecordTraits<rpc::agent_import_rpc::MemoryImportParams> {
  using R = rpc::agent_import_rpc::MemoryImportParams;
  static constexpr std::string_view name = "MemoryImportParams";
  // A request without documents decodes to an empty list and so still reaches the import.
  static inline const auto fields = std::tuple{
      defaulted("documents", &R::documents, std::vector<MemoryDocumentInput>{}),
  };
};

}  // namespace host::records

namespace host::rpc::agent_import_rpc {
namespace {

// This family keeps its own integers (1002, 1003, 1004); anything else is internal, and the
// message is the whole failure text with its causes.
Error family_error(const Error& e) {
  // Only the code is narrowed, never the text: a failure with some other code, such as
  // unknown_entry, goes out as internal with its full chain.
  const bool own = e.code == ErrorCode::invalid_params || e.code == ErrorCode::import_limit_exceeded ||
                   e.code == ErrorCode::import_not_found;
  return Error(own ? e.code : ErrorCode::internal, e.chain());
}

// Takes the result by value, so that shape receives a reference it may move from; the lambdas
// below rely on this to hand large JSON on without copying it. shape runs only on success.
template <typename T, typename F>
Reply answer(Result<T> r, F shape) {
  if (!r) return std::unexpected(family_error(r.error()));
  return shape(*r);
}

// For operations that have nothing to report beyond having worked.
Reply ok(const Status& st) {
  if (!st) return std::unexpected(family_error(st.error()));
  return records::encode(records::OkAnswer{});
}

// With the lock taken by the route, a handler must not lock again. It also means that the memory
// imports hold the lock during their work in the data directory.
constexpr MethodRules kLocked{.lock = Lock::taken};

}  // namespace

// Each route is followed by an answers call under the same name that lists error codes for it;
// keep the two names equal when adding a method. The strict routes decode input types from the
// records namespace, the others the parameter structs above or the origin input.
void register_agent_import_methods(MethodTable& table) {
  table.add<records::JobBeginInput, records::ImportJobAnswer, ParamsMode::strict>(
      "agentImport.job.begin", kLocked, [](Call& call, const records::JobBeginInput& in) {
        return answer(ai::begin_job(call.host().db, in),
                      [](Json& job) { return records::encode(records::ImportJobAnswer{std::move(job)}); });
      });
  table.answers("agentImport.job.begin", {ErrorCode::invalid_params, ErrorCode::import_limit_exceeded});
  table.add<records::JobItemInput, records::OkAnswer, ParamsMode::strict>(
      "agentImport.job.item", kLocked,
      [](Call& call, const records::JobItemInput& in) { return ok(ai::record_job_item(call.host().db, in)); });
  table.answers("agentImport.job.item", {ErrorCode::invalid_params, ErrorCode::import_limit_exceeded});
  table.add<JobStatusParams, records::OkAnswer>("agentImport.job.status", kLocked, [](Call& call, const JobStatusParams& p) -> Reply {
    auto known = ai::set_job_status(call.host().db, p.job_id, p.status);
    // Testing known first matters, because a failed result holds no bool to read. A failure goes
    // through answer below, false becomes import_not_found, and true answers ok.
    if (known && !*known) return std::unexpected(family_error(Error(ErrorCode::import_not_found, "NOT_FOUND: import job")));
    return answer(known, [](bool) { return records::encode(records::OkAnswer{}); });
  });
  table.answers("agentImport.job.status", {ErrorCode::invalid_params, ErrorCode::import_not_found});
  table.add<records::JobFinishInput, records::ImportJobAnswer, ParamsMode::strict>(
      "agentImport.job.finish", kLocked, [](Call& call, const records::JobFinishInput& in) {
        return answer(ai::finish_job(call.host().db, in),
                      [](Json& job) { return records::encode(records::ImportJobAnswer{std::move(job)}); });
      });
  table.answers("agentImport.job.finish", {ErrorCode::invalid_params, ErrorCode::import_not_found});
  // A job that does not exist is no error here: the empty optional goes into the answer, whereas
  // agentImport.job.status refuses an unknown job.
  table.add<JobParams, records::ImportJobAnswer>("agentImport.job.get", kLocked, [](Call& call, const JobParams& p) -> Reply {
    return answer(ai::get_job(call.host().db, p.job_id),
                  [](std::optional<Json>& job) {
                    return records::encode(records::ImportJobAnswer{std::move(job)});
                  });
  });
  table.answers("agentImport.job.get", {});
  table.add<JobsListParams, records::ImportJobsAnswer>("agentImport.jobs.list", kLocked, [](Call& call, const JobsListParams& p) -> Reply {
    return answer(ai::list_jobs(call.host().db, p.source_id, p.limit),
                  [](Json& jobs) { return records::encode(records::ImportJobsAnswer{std::move(jobs)}); });
  });
  table.answers("agentImport.jobs.list", {});
  table.add<ai::OriginInput, records::OkAnswer>("agentImport.origin.record", kLocked, [](Call& call, const ai::OriginInput& p) -> Reply {
    return ok(ai::record_origin(call.host().db, p));
  });
  table.answers("agentImport.origin.record", {});
  table.add<OriginsListParams, records::ImportOriginsAnswer>("agentImport.origins.list", kLocked, [](Call& call, const OriginsListParams& p) -> Reply {
    return answer(ai::list_origins(call.host().db, p.source_id),
                  [](Json& rows) { return records::encode(records::ImportOriginsAnswer{std::move(rows)}); });
  });
  table.answers("agentImport.origins.list", {});
  table.add<JobParams, records::ImportUndoAnswer>("agentImport.undo", kLocked, [](Call& call, const JobParams& p) -> Reply {
    state::HostState& host = call.host();
    // Undoing reaches beyond the import tables, so the context carries the session store's
    // database and data directory along with the host's capabilities.
    ai::UndoContext ctx{sessions::StoreContext{host.db, host.data_dir}, host.capabilities};
    // The JSON goes out as undo_job built it, without an encoding step, so that function has to
    // produce the shape of ImportUndoAnswer itself.
    return answer(ai::undo_job(ctx, p.job_id), [](Json& out) { return std::move(out); });
  });
  table.answers("agentImport.undo", {});
  table.add<MemoryImportParams, records::MemoryDocumentsAnswer>("userMemory.import", kLocked, [](Call& call, const MemoryImportParams& p) -> Reply {
    // Works on the data directory and not on the database, as does the undo below.
    return answer(ai::import_memory_documents(call.host().data_dir, p.documents),
                  [](Json& list) { return records::encode(records::MemoryDocumentsAnswer{std::move(list)}); });
  });
  table.answers("userMemory.import", {ErrorCode::invalid_params, ErrorCode::import_limit_exceeded});
  table.add<records::MemoryUndoInput, records::MemoryUndoAnswer, ParamsMode::strict>(
      "userMemory.importUndo", kLocked, [](Call& call, const records::MemoryUndoInput& in) {
        // The bool becomes part of the answer: a document that was not removed is reported as
        // false and not as a failure.
        return answer(ai::undo_memory_document(call.host().data_dir, in),
                      [](bool removed) { return records::encode(records::MemoryUndoAnswer{removed}); });
      });
  table.answers("userMemory.importUndo", {ErrorCode::invalid_params});
}

}  // namespace host::rpc::agent_import_rpc
