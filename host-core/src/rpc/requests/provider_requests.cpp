/*
 * Registers the providers.* methods as thin handlers: the table hands each one its decoded params,
 * the handler calls the repository, catalogue, credentials or order code with the host's database,
 * and the value is encoded into an answer record. Failures of those calls take one of two routes:
 * model_error_from_error() for create, ensurePreset and update, and internal() for the other
 * methods. Param structs private to the file need their RecordTraits specialisations before the
 * registration code uses them, which is why the namespaces close and reopen. Each add is followed
 * by an answers call that declares error codes under the same method name.
 */
#include "rpc/requests/provider_requests.hpp"

#include <optional>
#include <string>

#include "domain/providers/catalog.hpp"
#include "domain/providers/credentials.hpp"
#include "domain/providers/order.hpp"
#include "domain/providers/repository.hpp"
#include "core/records/ok_answer.hpp"
#include "core/records/provider_answers.hpp"
#include "core/records/provider_order.hpp"
#include "core/records/providers.hpp"
#include "rpc/transport/params.hpp"

namespace host::rpc::provider_rpc {
namespace {

// Shared by get, delete, getSecret and testConnection, so a change to its fields changes the
// params of all four.
struct ProviderIdParams {
  std::string id;
};

// An absent secretValue stays nullopt and is handed to set_provider_secret as such, which keeps it
// distinct from an empty string.
struct SetSecretParams {
  std::string id;
  std::optional<std::string> secret_value;  // a credential: never logged
};

struct ListModelsParams {
  std::optional<std::string> provider_id;
};

// Only a JSON false leaves the disabled providers out.
struct ListParams {
  bool include_disabled = true;
};

}  // namespace
}  // namespace host::rpc::provider_rpc

namespace host::records {

// A specialisation of RecordTraits has to be declared in a namespace that encloses the template,
// and before table.add first needs it. The structs stay reachable by qualified name although they
// live in an anonymous namespace.
template <>
struct RecordTraits<rpc::provider_rpc::ProviderIdParams> {
  static constexpr std::string_view name = "ProviderIdParams";
  static inline const auto fields = std::tuple{required("id", &rpc::provider_rpc::ProviderIdParams::id)};
};

template <>
struct RecordTraits<rpc::provider_rpc::SetSecretParams> {
  using R = rpc::provider_rpc::SetSecretParams;
  static constexpr std::string_view name = "SetSecretParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      optional("secretValue", &R::secret_value),
  };
};

template <>
struct RecordTraits<rpc::provider_rpc::ListModelsParams> {
  static constexpr std::string_view name = "ListModelsParams";
  static inline const auto fields = std::tuple{optional("providerId", &rpc::provider_rpc::ListModelsParams::provider_id)};
};

template <>
struct RecordTraits<rpc::provider_rpc::ListParams> {
  // The record's name is not the C++ type's name, ListParams.
  static constexpr std::string_view name = "ProviderListParams";
  // The default stands here and in the member's initialiser; keep the two equal.
  static inline const auto fields = std::tuple{defaulted("includeDisabled", &rpc::provider_rpc::ListParams::include_disabled, true)};
};

}  // namespace host::records

namespace host::rpc::provider_rpc {
namespace {

namespace repo = providers::repository;

// Takes the error by value and consumes it, so callers move theirs in. The result converts to the
// Reply that a handler returns.
std::unexpected<Error> internal(Error e) { return std::unexpected(std::move(e).as_internal()); }

}  // namespace

// The prefix must stand at the very start and include the colon: "MODEL_ALIAS_TOO_LONG: x" gets
// its own code, while the same word without a colon, or later in the text, falls through to
// INTERNAL.
Error model_error_from_error(Error error) {
  // A view into error.message, not a copy: it must not be read after a branch has moved the
  // message out. Each branch returns at once, so the later tests still see the whole text.
  const std::string_view text = error.message;
  if (text.starts_with("MODEL_ALIAS_TOO_LONG:")) return Error(ErrorCode::model_alias_too_long, std::move(error.message));
  if (text.starts_with("MODEL_BINDINGS_DEGRADED:"))
    return Error(ErrorCode::model_bindings_degraded, std::move(error.message));
  return std::move(error).as_internal();
}

void register_provider_methods(MethodTable& table) {
  table.add<ListParams, records::ProviderListAnswer>("providers.list", {}, [](Call& call, const ListParams& p) -> Reply {
    auto& host = call.host();
    auto list = repo::list_providers(host.db, host.secrets, p.include_disabled);
    if (!list) return internal(std::move(list.error()));
    return records::encode(records::ProviderListAnswer{std::move(*list)});
  });
  // The empty list declares no specific code, yet a failed store call in the handler still answers
  // INTERNAL.
  table.answers("providers.list", {});
  table.add<ProviderIdParams, records::ProviderAnswer>("providers.get", {}, [](Call& call, const ProviderIdParams& p) -> Reply {
    // The record is an optional inside the result. An unknown id is therefore no error here: the
    // empty optional goes into the answer as it is, whereas testConnection turns it into
    // NOT_FOUND.
    auto record = repo::get_provider(call.host().db, call.host().secrets, p.id);
    if (!record) return internal(std::move(record.error()));
    return records::encode(records::ProviderAnswer{std::move(*record)});
  });
  table.answers("providers.get", {});
  // The methods that take a whole input record (create, ensurePreset, update, cacheModels and
  // reorder) are registered with ParamsMode::strict; the others keep the default mode.
  table.add<records::ProviderCreateInput, records::ProviderAnswer, ParamsMode::strict>(
      "providers.create", {}, [](Call& call, const records::ProviderCreateInput& input) -> Reply {
        auto record = repo::create_provider(call.host().db, call.host().secrets, input);
        if (!record) return std::unexpected(model_error_from_error(std::move(record.error())));
        return records::encode(records::ProviderAnswer{std::move(*record)});
      });
  // A refused input (PROVIDER_INVALID, HEADERS_INVALID, …) is answered as INTERNAL with its text.
  table.answers("providers.create", {ErrorCode::model_alias_too_long, ErrorCode::model_bindings_degraded,
                                     ErrorCode::internal});
  table.add<records::EnsurePresetInput, records::ProviderAnswer, ParamsMode::strict>(
      "providers.ensurePreset", {}, [](Call& call, const records::EnsurePresetInput& input) -> Reply {
        auto record = repo::ensure_preset_provider(call.host().db, call.host().secrets, input);
        // Uses the same mapping as create and update, so a caller sees the same code for the same
        // model failure in all three.
        if (!record) return std::unexpected(model_error_from_error(std::move(record.error())));
        return records::encode(records::ProviderAnswer{std::move(*record)});
      });
  table.answers("providers.ensurePreset", {ErrorCode::model_alias_too_long, ErrorCode::model_bindings_degraded,
                                           ErrorCode::internal});
  table.add<records::ProviderUpdateInput, records::ProviderAnswer, ParamsMode::strict>(
      "providers.update", {}, [](Call& call, const records::ProviderUpdateInput& input) -> Reply {
        auto record = repo::update_provider(call.host().db, call.host().secrets, input);
        if (!record) return std::unexpected(model_error_from_error(std::move(record.error())));
        return records::encode(records::ProviderAnswer{std::move(*record)});
      });
  // The same, and a provider that a plug-in owns (PROVIDER_OWNED_BY_PLUGIN).
  table.answers("providers.update", {ErrorCode::model_alias_too_long, ErrorCode::model_bindings_degraded,
                                     ErrorCode::internal});
  table.add<ProviderIdParams, records::OkAnswer>("providers.delete", {}, [](Call& call, const ProviderIdParams& p) -> Reply {
    auto deleted = repo::delete_provider(call.host().db, call.host().secrets, p.id);
    if (!deleted) return internal(std::move(deleted.error()));
    // The store's own result becomes the answer's value, so a call that did not fail can still
    // report that nothing was deleted.
    return records::encode(records::OkAnswer{*deleted});
  });
  // A provider that a plug-in owns (PROVIDER_OWNED_BY_PLUGIN).
  table.answers("providers.delete", {ErrorCode::internal});
  table.add<ProviderIdParams, records::ProviderSecretAnswer>("providers.getSecret", {}, [](Call& call, const ProviderIdParams& p) -> Reply {
    auto value = providers::credentials::get_provider_secret(call.host().db, call.host().secrets, p.id);
    if (!value) return internal(std::move(value.error()));
    return records::encode(records::ProviderSecretAnswer{std::move(*value)});
  });
  table.answers("providers.getSecret", {});
  table.add<SetSecretParams, records::ProviderAnswer>("providers.setSecret", {}, [](Call& call, const SetSecretParams& p) -> Reply {
    // The answer carries the provider's record, in the same shape as providers.get, and not the
    // secret that was sent.
    auto record = repo::set_provider_secret(call.host().db, call.host().secrets, p.id, p.secret_value);
    if (!record) return internal(std::move(record.error()));
    return records::encode(records::ProviderAnswer{std::move(*record)});
  });
  table.answers("providers.setSecret", {});
  table.add<ListModelsParams, records::ModelListAnswer>("providers.listModels", {}, [](Call& call, const ListModelsParams& p) -> Reply {
    // An absent providerId is passed on as nullopt; the catalogue decides what that covers.
    auto models = providers::catalog::list_models(call.host().db, p.provider_id);
    if (!models) return internal(std::move(models.error()));
    return records::encode(records::ModelListAnswer{std::move(*models)});
  });
  table.answers("providers.listModels", {});
  table.add<records::CacheModelsParams, records::CachedModelsAnswer, ParamsMode::strict>(
      "providers.cacheModels", {}, [](Call& call, const records::CacheModelsParams& p) -> Reply {
        auto& db = call.host().db;
        auto cached = providers::catalog::cache_discovered_models(db, p.providerId, p.models);
        if (!cached) return internal(std::move(cached.error()));
        // The list is read back after the write, so the answer shows the catalogue's view of this
        // provider rather than an echo of the params. If this read fails the call answers
        // INTERNAL, although the caching call before it had already succeeded.
        auto models = providers::catalog::list_models(db, p.providerId);
        if (!models) return internal(std::move(models.error()));
        return records::encode(records::CachedModelsAnswer{*cached, std::move(*models)});
      });
  table.answers("providers.cacheModels", {});
  table.add<records::ProviderReorderInput, records::OkAnswer, ParamsMode::strict>(
      "providers.reorder", {}, [](Call& call, const records::ProviderReorderInput& input) -> Reply {
        auto found = providers::order::reorder_providers(call.host().db, call.host().secrets, input);
        if (!found) return internal(std::move(found.error()));
        // Two layers are tested: the line above handles a failed operation, this one a completed
        // operation that found no such provider or target. The second is the caller's mistake and
        // gets INVALID_PARAMS.
        if (!*found) return std::unexpected(Error::invalid_params("provider or reorder target not found"));
        return records::encode(records::OkAnswer{});
      });
  table.answers("providers.reorder", {ErrorCode::invalid_params});
  table.add<ProviderIdParams, records::ProviderCheckAnswer>("providers.testConnection", {}, [](Call& call, const ProviderIdParams& p) -> Reply {
    auto record = repo::get_provider(call.host().db, call.host().secrets, p.id);
    if (!record) return internal(std::move(record.error()));
    if (!*record) return std::unexpected(Error::not_found("provider not found"));
    // No connection is opened here: the check passes when a secret is stored or the provider needs
    // none. An authKind of "none" without a secret gives true, any other kind without a secret
    // gives false, and a stored key is not tried out. The flag is computed before the record is
    // moved into the answer.
    const bool ok = (*record)->hasSecret || (*record)->authKind == "none";
    return records::encode(records::ProviderCheckAnswer{ok, std::move(**record)});
  });
  table.answers("providers.testConnection", {ErrorCode::not_found});
}

}  // namespace host::rpc::provider_rpc
