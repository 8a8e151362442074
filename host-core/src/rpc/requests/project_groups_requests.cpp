#include "rpc/requests/project_groups_requests.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "stores/db/project_groups/project_groups.hpp"
#include "core/records/request_answers.hpp"
#include "rpc/transport/params.hpp"
#include "domain/sessions/rows.hpp"

namespace host::rpc::project_groups_rpc {
namespace {

struct GroupCreateParams {
  std::string name;
  TextItems folders;
};

struct GroupUpdateParams {
  std::string group_id;
  std::string name;
  TextItems folders;
  std::optional<std::string> primary;
};

struct GroupRenameParams {
  std::string group_id;
  std::string name;
};

struct GroupParams {
  std::string group_id;
};

struct GroupMemorySetParams {
  std::string group_id;
  nlohmann::json entries;
};

struct GroupInstructionsSetParams {
  std::string group_id;
  std::string content;
};

struct GroupContextParams {
  std::string path;
};

// An absent host reads as null, so it fails as the decoder words it.
struct GroupHostParams {
  std::string group_id;
  std::optional<nlohmann::json> host;
};

struct GroupHostKeyParams {
  std::string group_id;
  std::string host_key;
};

struct InstructionsAnswer {
  std::string content;
};

// The context of the group that holds a folder, or null.
struct ContextAnswer {
  nlohmann::json context;
};

}  // namespace
}  // namespace host::rpc::project_groups_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::project_groups_rpc::InstructionsAnswer> {
  using R = rpc::project_groups_rpc::InstructionsAnswer;
  static constexpr std::string_view name = "GroupInstructionsAnswer";
  static inline const auto fields = std::tuple{required("content", &R::content)};
};

template <>
struct RecordTraits<rpc::project_groups_rpc::ContextAnswer> {
  using R = rpc::project_groups_rpc::ContextAnswer;
  static constexpr std::string_view name = "GroupContextAnswer";
  static inline const auto fields = std::tuple{required("context", &R::context)};
};

template <>
struct RecordTraits<rpc::project_groups_rpc::GroupCreateParams> {
  using R = rpc::project_groups_rpc::GroupCreateParams;
  static constexpr std::string_view name = "GroupCreateParams";
  static inline const auto fields = std::tuple{
      required("name", &R::name),
      required("folders", &R::folders),
  };
};

template <>
struct RecordTraits<rpc::project_groups_rpc::GroupUpdateParams> {
  using R = rpc::project_groups_rpc::GroupUpdateParams;
  static constexpr std::string_view name = "GroupUpdateParams";
  static inline const auto fields = std::tuple{
      required("groupId", &R::group_id),
      required("name", &R::name),
      required("folders", &R::folders),
      optional("primary", &R::primary),
  };
};

template <>
struct RecordTraits<rpc::project_groups_rpc::GroupRenameParams> {
  using R = rpc::project_groups_rpc::GroupRenameParams;
  static constexpr std::string_view name = "GroupRenameParams";
  static inline const auto fields = std::tuple{
      required("groupId", &R::group_id),
      required("name", &R::name),
  };
};

template <>
struct RecordTraits<rpc::project_groups_rpc::GroupParams> {
  using R = rpc::project_groups_rpc::GroupParams;
  static constexpr std::string_view name = "GroupParams";
  static inline const auto fields = std::tuple{required("groupId", &R::group_id)};
};

template <>
struct RecordTraits<rpc::project_groups_rpc::GroupMemorySetParams> {
  using R = rpc::project_groups_rpc::GroupMemorySetParams;
  static constexpr std::string_view name = "GroupMemorySetParams";
  static inline const auto fields = std::tuple{
      required("groupId", &R::group_id),
      required("entries", &R::entries),
  };
};

template <>
struct RecordTraits<rpc::project_groups_rpc::GroupInstructionsSetParams> {
  using R = rpc::project_groups_rpc::GroupInstructionsSetParams;
  static constexpr std::string_view name = "GroupInstructionsSetParams";
  static inline const auto fields = std::tuple{
      required("groupId", &R::group_id),
      required("content", &R::content),
  };
};

template <>
struct RecordTraits<rpc::project_groups_rpc::GroupContextParams> {
  using R = rpc::project_groups_rpc::GroupContextParams;
  static constexpr std::string_view name = "GroupContextParams";
  static inline const auto fields = std::tuple{required("path", &R::path)};
};

template <>
struct RecordTraits<rpc::project_groups_rpc::GroupHostParams> {
  using R = rpc::project_groups_rpc::GroupHostParams;
  static constexpr std::string_view name = "GroupHostParams";
  static inline const auto fields = std::tuple{
      required("groupId", &R::group_id),
      optional("host", &R::host),
  };
};

template <>
struct RecordTraits<rpc::project_groups_rpc::GroupHostKeyParams> {
  using R = rpc::project_groups_rpc::GroupHostKeyParams;
  static constexpr std::string_view name = "GroupHostKeyParams";
  static inline const auto fields = std::tuple{
      required("groupId", &R::group_id),
      required("hostKey", &R::host_key),
  };
};

}  // namespace host::records

namespace host::rpc::project_groups_rpc {
namespace {

namespace store = db::project_groups;
using Json = nlohmann::json;

// Every failure of these requests, the store's included, is answered as bad input with its
// outermost text alone.
template <typename T, typename Shape>
Reply answer(const Result<T>& result, Shape&& shape) {
  if (!result) return std::unexpected(Error::invalid_params(result.error().message));
  return records::encode(shape(*result));
}

Reply group_answer(const Result<records::ProjectGroupRecord>& result) {
  return answer(result, [](const records::ProjectGroupRecord& group) {
    return records::GroupAnswer{records::serialize_project_group_record(group)};
  });
}

records::MemoryAnswer memory_answer(const records::ProjectMemory& memory) {
  return {records::serialize_project_memory(memory)};
}

InstructionsAnswer instructions_answer(const std::string& content) { return {content}; }

// Registers one method that runs its store step on the locked state.
template <typename P, typename R, typename Fn>
void group_arm(MethodTable& table, const char* name, Fn fn) {
  table.add<P, R>(name, {}, [fn](Call& call, const P& p) { return fn(call.host(), p); });
  table.answers(name, {ErrorCode::invalid_params});
}

// The host record is decoded before the lock is awaited.
template <typename Fn>
void host_arm(MethodTable& table, const char* name, Fn fn) {
  table.add<GroupHostParams, records::GroupAnswer>(name, {.lock = Lock::not_taken}, [fn](Call& call, const GroupHostParams& p) -> Reply {
    auto host = records::deserialize_remote_project_host(p.host.value_or(Json(nullptr)));
    if (!host) return std::unexpected(Error::invalid_params(host.error()));
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    return group_answer(fn((*guard)->db, p.group_id, *host));
  });
  table.answers(name, {ErrorCode::invalid_params});
}

}  // namespace

void register_project_group_methods(MethodTable& table) {
  group_arm<GroupCreateParams, records::GroupAnswer>(table, "project.group.create", [](state::HostState& h, const GroupCreateParams& p)
      REQUIRES(host_state_lock) {
    return group_answer(store::create_project_group(h.db, p.name, p.folders.items));
  });
  group_arm<GroupCreateParams, records::GroupAnswer>(
      table, "project.group.createRemoteLocal", [](state::HostState& h, const GroupCreateParams& p)
          REQUIRES(host_state_lock) {
        return group_answer(store::create_remote_local_group(h.db, p.name, p.folders.items));
      });
  group_arm<GroupUpdateParams, records::GroupAnswer>(table, "project.group.update", [](state::HostState& h, const GroupUpdateParams& p)
      REQUIRES(host_state_lock) {
    return group_answer(store::update_project_group(h.db, p.group_id, p.name, p.folders.items, p.primary));
  });
  group_arm<GroupRenameParams, records::GroupAnswer>(table, "project.group.rename", [](state::HostState& h, const GroupRenameParams& p)
      REQUIRES(host_state_lock) {
    return group_answer(store::rename_project_group(h.db, p.group_id, p.name));
  });
  group_arm<GroupParams, records::RemovedAnswer>(table, "project.group.delete", [](state::HostState& h, const GroupParams& p)
      REQUIRES(host_state_lock) {
    sessions::StoreContext sessions{h.db, h.data_dir};
    sessions::SessionFiles files{sessions};
    return answer(store::delete_project_group(h.db, p.group_id, files), [](bool b) { return records::RemovedAnswer{b}; });
  });
  group_arm<GroupParams, records::MemoryAnswer>(table, "project.group.memory.get", [](state::HostState& h, const GroupParams& p)
      REQUIRES(host_state_lock) {
    return answer(store::get_project_group_memory(h.db, p.group_id), memory_answer);
  });
  group_arm<GroupMemorySetParams, records::MemoryAnswer>(
      table, "project.group.memory.set", [](state::HostState& h, const GroupMemorySetParams& p)
          REQUIRES(host_state_lock) {
        return answer(store::set_project_group_memory(h.db, p.group_id, p.entries), memory_answer);
      });
  group_arm<GroupParams, InstructionsAnswer>(table, "project.group.instructions.get", [](state::HostState& h, const GroupParams& p)
      REQUIRES(host_state_lock) {
    return answer(store::get_project_group_instructions(h.db, p.group_id), instructions_answer);
  });
  group_arm<GroupInstructionsSetParams, InstructionsAnswer>(
      table, "project.group.instructions.set", [](state::HostState& h, const GroupInstructionsSetParams& p)
          REQUIRES(host_state_lock) {
        return answer(store::set_project_group_instructions(h.db, p.group_id, p.content), instructions_answer);
      });
  group_arm<GroupContextParams, ContextAnswer>(table, "project.group.context", [](state::HostState& h, const GroupContextParams& p)
      REQUIRES(host_state_lock) {
    return answer(store::get_project_group_context(h.db, p.path),
                  [](const std::optional<records::ProjectGroupContext>& c) {
                    return ContextAnswer{c ? records::serialize_project_group_context(*c) : Json(nullptr)};
                  });
  });
  host_arm(table, "project.group.addRemoteHost", store::add_remote_host);
  host_arm(table, "project.group.updateRemoteHost", store::update_remote_host);
  group_arm<GroupHostKeyParams, records::GroupAnswer>(
      table, "project.group.removeRemoteHost", [](state::HostState& h, const GroupHostKeyParams& p)
          REQUIRES(host_state_lock) {
        return group_answer(store::remove_remote_host(h.db, p.group_id, p.host_key));
      });
  // Any other name of the family is answered as bad input, not as an unknown method.
  table.add_prefix("project.group.", {.lock = Lock::not_taken}, [](Call&, const RawParams&) -> Reply {
    return std::unexpected(Error::invalid_params("unsupported project group method"));
  });
  table.answers("project.group.", {ErrorCode::invalid_params});
}

}  // namespace host::rpc::project_groups_rpc
