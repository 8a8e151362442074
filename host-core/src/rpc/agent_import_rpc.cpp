/*
 * Registers the requests that import data from other agents and that import or undo memory
 * documents. Each handler gets its input, either as a typed record in strict mode or by reading
 * raw members itself, then calls one agent_import operation. The result passes through answer or
 * ok, which encode a success and give a failure this family's error form. All of the methods share
 * the same locking rule.
 */
#include "rpc/agent_import_rpc.hpp"

#include "agent_import/agent_import.hpp"
#include "records/agent_import_answers.hpp"
#include "records/ok_answer.hpp"
#include "rpc/params.hpp"

namespace host::rpc::agent_import_rpc {
namespace {

using Json = nlohmann::json;
namespace ai = agent_import;

// This family keeps its own integers (1002, 1003, 1004); anything else is internal, and the
// message is the whole failure text with its causes.
Error family_error(const Error& e) {
  // A code outside these three is replaced by internal, but e.chain() keeps the causes in the
  // message. A new code for this family has to be added here to reach the client.
  const bool own = e.code == ErrorCode::invalid_params || e.code == ErrorCode::import_limit_exceeded ||
                   e.code == ErrorCode::import_not_found;
  return Error(own ? e.code : ErrorCode::internal, e.chain());
}

// Takes the result by value and hands shape an lvalue, so the lambdas can move the JSON out
// instead of copying it. Shape runs only on success.
template <typename T, typename F>
Reply answer(Result<T> r, F shape) {
  if (!r) return std::unexpected(family_error(r.error()));
  return shape(*r);
}

Reply ok(const Status& st) {
  if (!st) return std::unexpected(family_error(st.error()));
  return records::encode(records::OkAnswer{});
}

// The named members, each a required text, read in order.
template <std::size_t N>
Result<std::array<std::string, N>> texts(const Json& p, const std::array<std::string_view, N>& names) {
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    const Json* v = member(p, names[i]);
    // Absent and non-text members give the same error, and reading stops at the first one. With
    // names jobId and status, {"jobId":"a"} fails on status. An empty string passes.
    if (!v || !v->is_string()) return std::unexpected(missing(names[i]));
    out[i] = v->get<std::string>();
  }
  return out;
}

Result<std::vector<records::MemoryDocumentInput>> documents_of(const Json& p) {
  const Json* v = member(p, "documents");
  // No documents member means an empty list, not an error; a member of the wrong shape is refused
  // as invalid params with the codec's message.
  if (!v) return std::vector<records::MemoryDocumentInput>{};
  auto docs = records::decode_value<std::vector<records::MemoryDocumentInput>>(*v);
  if (!docs) return std::unexpected(Error::invalid_params(docs.error()));
  return std::move(*docs);
}

constexpr MethodRules kLocked{.lock = Lock::taken};

}  // namespace

void register_agent_import_methods(MethodTable& table) {
  table.add<records::JobBeginInput, ParamsMode::strict>(
      "agentImport.job.begin", kLocked, [](Call& call, const records::JobBeginInput& in) {
        return answer(ai::begin_job(call.host().db, in),
                      [](Json& job) { return records::encode(records::ImportJobAnswer{std::move(job)}); });
      });
  table.add<records::JobItemInput, ParamsMode::strict>(
      "agentImport.job.item", kLocked,
      [](Call& call, const records::JobItemInput& in) { return ok(ai::record_job_item(call.host().db, in)); });
  table.add<RawParams>("agentImport.job.status", kLocked, [](Call& call, const RawParams& p) -> Reply {
    auto t = texts<2>(p.value, {"jobId", "status"});
    if (!t) return std::unexpected(t.error());
    // There are three outcomes: a failure, false for a job that is not known, and true. The second
    // has to be turned into an error here, because answer would treat any held value as success.
    auto known = ai::set_job_status(call.host().db, (*t)[0], (*t)[1]);
    if (known && !*known) return std::unexpected(family_error(Error(ErrorCode::import_not_found, "NOT_FOUND: import job")));
    return answer(known, [](bool) { return records::encode(records::OkAnswer{}); });
  });
  table.add<records::JobFinishInput, ParamsMode::strict>(
      "agentImport.job.finish", kLocked, [](Call& call, const records::JobFinishInput& in) {
        return answer(ai::finish_job(call.host().db, in),
                      [](Json& job) { return records::encode(records::ImportJobAnswer{std::move(job)}); });
      });
  table.add<RawParams>("agentImport.job.get", kLocked, [](Call& call, const RawParams& p) -> Reply {
    auto t = texts<1>(p.value, {"jobId"});
    if (!t) return std::unexpected(t.error());
    // An empty optional is passed on as a successful answer, unlike agentImport.job.status, which
    // reports an unknown job as NOT_FOUND.
    return answer(ai::get_job(call.host().db, (*t)[0]),
                  [](std::optional<Json>& job) {
                    return records::encode(records::ImportJobAnswer{std::move(job)});
                  });
  });
  table.add<RawParams>("agentImport.jobs.list", kLocked, [](Call& call, const RawParams& p) -> Reply {
    const Json* source = member(p.value, "sourceId");
    std::optional<std::string> source_id;
    // A sourceId that is not text is treated like an absent one, so the list is requested without
    // a source.
    if (source && source->is_string()) source_id = source->get<std::string>();
    const Json* limit = member(p.value, "limit");
    // Falls back to 20 when limit is absent or cannot be read as a 64-bit integer; any other value
    // is passed on unchanged.
    const std::int64_t n = limit ? json_as_i64(limit).value_or(20) : 20;
    return answer(ai::list_jobs(call.host().db, source_id, n),
                  [](Json& jobs) { return records::encode(records::ImportJobsAnswer{std::move(jobs)}); });
  });
  table.add<RawParams>("agentImport.origin.record", kLocked, [](Call& call, const RawParams& p) -> Reply {
    // The order of the names is a contract with the positional OriginInput below: v[0] is sourceId
    // and v[6] is jobId. All seven are strings, so the compiler would not notice a swap.
    auto t = texts<7>(p.value, {"sourceId", "unit", "externalId", "targetKind", "targetId", "fingerprint", "jobId"});
    if (!t) return std::unexpected(t.error());
    auto& v = *t;
    return ok(ai::record_origin(call.host().db, ai::OriginInput{v[0], v[1], v[2], v[3], v[4], v[5], v[6]}));
  });
  table.add<RawParams>("agentImport.origins.list", kLocked, [](Call& call, const RawParams& p) -> Reply {
    auto t = texts<1>(p.value, {"sourceId"});
    if (!t) return std::unexpected(t.error());
    return answer(ai::list_origins(call.host().db, (*t)[0]),
                  [](Json& rows) { return records::encode(records::ImportOriginsAnswer{std::move(rows)}); });
  });
  table.add<RawParams>("agentImport.undo", kLocked, [](Call& call, const RawParams& p) -> Reply {
    auto t = texts<1>(p.value, {"jobId"});
    if (!t) return std::unexpected(t.error());
    state::HostState& host = call.host();
    // Undo gets the session store and the capability state as well as the database, unlike the
    // other job requests, which get the database alone.
    ai::UndoContext ctx{sessions::StoreContext{host.db, host.data_dir}, host.capabilities};
    // The JSON from undo_job is the answer itself, with no record around it.
    return answer(ai::undo_job(ctx, (*t)[0]), [](Json& out) { return std::move(out); });
  });
  table.add<RawParams>("userMemory.import", kLocked, [](Call& call, const RawParams& p) -> Reply {
    auto docs = documents_of(p.value);
    if (!docs) return std::unexpected(docs.error());
    return answer(ai::import_memory_documents(call.host().data_dir, *docs),
                  [](Json& list) { return records::encode(records::MemoryDocumentsAnswer{std::move(list)}); });
  });
  table.add<records::MemoryUndoInput, ParamsMode::strict>(
      "userMemory.importUndo", kLocked, [](Call& call, const records::MemoryUndoInput& in) {
        // False is still a successful answer; the client has to look at the value to learn whether
        // anything was removed.
        return answer(ai::undo_memory_document(call.host().data_dir, in),
                      [](bool removed) { return records::encode(records::MemoryUndoAnswer{removed}); });
      });
}

}  // namespace host::rpc::agent_import_rpc
