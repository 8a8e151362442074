/*
 * Serves the project.group.* requests in three steps: the method name is looked up in a table, the
 * parameters that method needs are read into one struct, and a single store operation runs under
 * the HostState lock. The first two steps finish before the lock is asked for, so a malformed
 * request never waits for it. Success is wrapped as an object with one member whose key depends on
 * the operation.
 */
#include "rpc/project_groups_rpc.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "db/project_groups/project_groups.hpp"
#include "rpc/params.hpp"
#include "sessions/rows.hpp"

namespace host::rpc::project_groups_rpc {
namespace {

namespace store = db::project_groups;

// A new value needs a row in kMethods, a case in read_params for its parameters and a case in run
// for its store call.
enum class Method {
  create,
  create_remote_local,
  update,
  rename,
  remove,
  memory_get,
  memory_set,
  instructions_get,
  instructions_set,
  context,
  add_remote_host,
  update_remote_host,
  remove_remote_host,
};

// The size is written out, so adding a row means raising 13 as well; with one row too many the
// array does not compile.
constexpr std::array<std::pair<std::string_view, Method>, 13> kMethods{{
    {"project.group.create", Method::create},
    {"project.group.createRemoteLocal", Method::create_remote_local},
    {"project.group.update", Method::update},
    {"project.group.rename", Method::rename},
    {"project.group.delete", Method::remove},
    {"project.group.memory.get", Method::memory_get},
    {"project.group.memory.set", Method::memory_set},
    {"project.group.instructions.get", Method::instructions_get},
    {"project.group.instructions.set", Method::instructions_set},
    {"project.group.context", Method::context},
    {"project.group.addRemoteHost", Method::add_remote_host},
    {"project.group.updateRemoteHost", Method::update_remote_host},
    {"project.group.removeRemoteHost", Method::remove_remote_host},
}};

// The parameters of one request, each checked before the lock is taken.
struct Params {
  // Only the members that the chosen method uses are filled; the others keep their defaults and
  // must not be relied on in run.
  std::string group_id;
  std::string name;
  std::vector<std::string> folders;
  // Read for update alone, and optional even there.
  std::optional<std::string> primary;
  std::string path;
  std::string content;
  // Kept as raw JSON and handed to the store in that form.
  nlohmann::json entries;
  records::RemoteProjectHost host;
  std::string host_key;
};

using Check = std::expected<void, RpcError>;

// Writes to out only on success, so a failed read leaves the member as it was.
Check text(const nlohmann::json& params, std::string_view name, std::string& out) {
  auto value = required_text(params, name);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

// Only the string elements count; anything else in the array is dropped.
Check folder_list(const nlohmann::json& params, std::vector<std::string>& out) {
  const nlohmann::json* value = member(params, "folders");
  // An absent list is refused, but an array without texts is not: [] and [3] both pass on an empty
  // list, and ["a", 3, "b"] passes on a and b.
  if (!value || !value->is_array()) return std::unexpected(missing_param("folders"));
  for (const auto& item : *value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return {};
}

// Checks presence only; the shape of the entries is not looked at here.
Check entries(const nlohmann::json& params, nlohmann::json& out) {
  const nlohmann::json* value = member(params, "entries");
  if (!value) return std::unexpected(missing_param("entries"));
  out = *value;
  return {};
}

// An absent host reads as null, so it fails as the decoder words it.
Check host(const nlohmann::json& params, records::RemoteProjectHost& out) {
  const nlohmann::json* value = member(params, "host");
  auto decoded = records::deserialize_remote_project_host(value ? *value : nlohmann::json(nullptr));
  if (!decoded) return std::unexpected(invalid_params(decoded.error()));
  out = std::move(*decoded);
  return {};
}

// The reads are chained through ok, so the first failure stops the rest and is the one reported.
// An update that lacks both groupId and name names groupId.
Check read_params(Method method, const nlohmann::json& params, Params& p) {
  // A default Check holds success.
  Check ok;
  switch (method) {
    case Method::create:
    case Method::create_remote_local:
      if (ok = text(params, "name", p.name); ok) ok = folder_list(params, p.folders);
      return ok;
    case Method::update:
      if (ok = text(params, "groupId", p.group_id); ok) ok = text(params, "name", p.name);
      if (ok) ok = folder_list(params, p.folders);
      // This read has no failure to report, so ok keeps the result of the folder list.
      if (ok) p.primary = clone_optional_text(params, "primary");
      return ok;
    case Method::rename:
      if (ok = text(params, "groupId", p.group_id); ok) ok = text(params, "name", p.name);
      return ok;
    case Method::remove:
    case Method::memory_get:
    case Method::instructions_get:
      return text(params, "groupId", p.group_id);
    case Method::memory_set:
      if (ok = text(params, "groupId", p.group_id); ok) ok = entries(params, p.entries);
      return ok;
    case Method::instructions_set:
      if (ok = text(params, "groupId", p.group_id); ok) ok = text(params, "content", p.content);
      return ok;
    // The one method that starts from a path and not from a group id or a name.
    case Method::context:
      return text(params, "path", p.path);
    case Method::add_remote_host:
    case Method::update_remote_host:
      if (ok = text(params, "groupId", p.group_id); ok) ok = host(params, p.host);
      return ok;
    case Method::remove_remote_host:
      if (ok = text(params, "groupId", p.group_id); ok) ok = text(params, "hostKey", p.host_key);
      return ok;
  }
  return ok;
}

// Store failures are reported by their outermost text alone.
template <typename T, typename Encode>
RpcResult answer(const Result<T>& result, const char* key, Encode&& encode) {
  if (!result) return std::unexpected(invalid_params(result.error().message));
  return nlohmann::json{{key, encode(*result)}};
}

// For the operations that give back the changed or new group, which share the key "group".
RpcResult group_answer(const Result<records::ProjectGroupRecord>& result) {
  return answer(result, "group", records::serialize_project_group_record);
}

// Expects p to have been filled by read_params for the same method, and the caller to hold the
// state lock. files is used by the delete alone.
RpcResult run(Method method, db::DbConnection& db, store::SessionFileRemoval& files, Params& p) {
  switch (method) {
    case Method::create:
      return group_answer(store::create_project_group(db, p.name, p.folders));
    case Method::create_remote_local:
      return group_answer(store::create_remote_local_group(db, p.name, p.folders));
    case Method::update:
      return group_answer(store::update_project_group(db, p.group_id, p.name, p.folders, p.primary));
    case Method::rename:
      return group_answer(store::rename_project_group(db, p.group_id, p.name));
    case Method::remove:
      // A false here is a normal answer, {"removed": false}, and not an error.
      return answer(store::delete_project_group(db, p.group_id, files), "removed", [](bool b) { return nlohmann::json(b); });
    case Method::memory_get:
      return answer(store::get_project_group_memory(db, p.group_id), "memory", records::serialize_project_memory);
    // Answers with the memory the store returns, not with the entries that were sent.
    case Method::memory_set:
      return answer(store::set_project_group_memory(db, p.group_id, p.entries), "memory",
                    records::serialize_project_memory);
    case Method::instructions_get:
      return answer(store::get_project_group_instructions(db, p.group_id), "content",
                    [](const std::string& s) { return nlohmann::json(s); });
    case Method::instructions_set:
      return answer(store::set_project_group_instructions(db, p.group_id, p.content), "content",
                    [](const std::string& s) { return nlohmann::json(s); });
    case Method::context:
      // Finding no context counts as success and answers {"context": null}.
      return answer(store::get_project_group_context(db, p.path), "context",
                    [](const std::optional<records::ProjectGroupContext>& c) {
                      return c ? records::serialize_project_group_context(*c) : nlohmann::json(nullptr);
                    });
    case Method::add_remote_host:
      return group_answer(store::add_remote_host(db, p.group_id, p.host));
    case Method::update_remote_host:
      return group_answer(store::update_remote_host(db, p.group_id, p.host));
    case Method::remove_remote_host:
      return group_answer(store::remove_remote_host(db, p.group_id, p.host_key));
  }
  // The cases above cover each enumerator and return; this line gives the function a result for a
  // value outside them, in the same words as for an unknown name.
  return std::unexpected(invalid_params("unsupported project group method"));
}

}  // namespace

RpcResult handle_project_group_request(RequestContext& ctx, const std::string& method, nlohmann::json params) {
  std::optional<Method> chosen;
  // The names in the table are distinct, so at most one row matches and the loop needs no early
  // exit.
  for (const auto& [name, m] : kMethods) {
    if (name == method) chosen = m;
  }
  // The route matches by prefix alone, so a name such as "project.group.other" does get this far
  // and is turned away here, before its parameters are read.
  if (!chosen) return std::unexpected(invalid_params("unsupported project group method"));
  Params p;
  if (auto ok = read_params(*chosen, params, p); !ok) return std::unexpected(ok.error());
  // Held until run has returned, which covers both the store call and the encoding of its result.
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto& host = **guard;
  sessions::StoreContext sessions{host.db, host.data_dir};
  // The variable named sessions does not hide the namespace here, because a name in front of :: is
  // looked up without regard to variables. Both objects live until run returns, as the delete
  // works through files.
  sessions::SessionFiles files{sessions};
  return run(*chosen, host.db, files, p);
}

}  // namespace host::rpc::project_groups_rpc

namespace host::rpc {

// One prefix serves the whole family, so a new method changes kMethods and the two switches but
// nothing here.
void register_project_group_methods(MethodTable& table) {
  // The route checks each method's params before it takes the lock.
  table.add_prefix("project.group.", {.lock = Lock::not_taken}, [](Call& call, const RawParams& p) {
    return project_groups_rpc::handle_project_group_request(call.ctx, call.method, p.value);
  });
}

}  // namespace host::rpc
