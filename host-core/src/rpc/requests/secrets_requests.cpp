/*
 * Serves the four secrets.* methods as thin handlers over the secret store held in HostState. A
 * request is decoded into a parameter record through its RecordTraits, the handler makes one store
 * call with the secretRef, and the outcome is encoded as an answer record. The traits stand
 * between the two halves of the handler namespace because they specialise a template of
 * host::records and must be visible before the registration that uses them. Store errors leave
 * through store_failure, except in secrets.has, whose store call yields a plain bool.
 */
#include "rpc/requests/secrets_requests.hpp"

#include <string>

#include "core/records/codec.hpp"
#include "core/records/ok_answer.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::rpc::secrets_rpc {
namespace {

// Shared by has, getForRuntime and delete, which need nothing but the reference.
struct SecretRefParams {
  std::string secret_ref;
};

struct SecretSetParams {
  std::string secret_ref;
  std::string value;  // a credential: never logged
};

// The store the value went to.
struct SecretSetAnswer {
  bool ok = true;
  std::string backend;
};

struct SecretHasAnswer {
  bool has = false;
};

// The value, or null when none is stored: a credential, never logged.
struct SecretValueAnswer {
  std::optional<std::string> value;
};

}  // namespace
}  // namespace host::rpc::secrets_rpc

namespace host::records {

// The strings are the member names on the wire. Changing one changes the protocol, while renaming
// the C++ member behind it does not.
template <>
struct RecordTraits<rpc::secrets_rpc::SecretSetAnswer> {
  using R = rpc::secrets_rpc::SecretSetAnswer;
  static constexpr std::string_view name = "SecretSetAnswer";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      required("backend", &R::backend),
  };
};

template <>
struct RecordTraits<rpc::secrets_rpc::SecretHasAnswer> {
  using R = rpc::secrets_rpc::SecretHasAnswer;
  static constexpr std::string_view name = "SecretHasAnswer";
  static inline const auto fields = std::tuple{required("has", &R::has)};
};

template <>
struct RecordTraits<rpc::secrets_rpc::SecretValueAnswer> {
  using R = rpc::secrets_rpc::SecretValueAnswer;
  static constexpr std::string_view name = "SecretValueAnswer";
  static inline const auto fields = std::tuple{nullable("value", &R::value)};
};

template <>
struct RecordTraits<rpc::secrets_rpc::SecretRefParams> {
  using R = rpc::secrets_rpc::SecretRefParams;
  static constexpr std::string_view name = "SecretRefParams";
  static inline const auto fields = std::tuple{required("secretRef", &R::secret_ref)};
};

template <>
struct RecordTraits<rpc::secrets_rpc::SecretSetParams> {
  using R = rpc::secrets_rpc::SecretSetParams;
  static constexpr std::string_view name = "SecretSetParams";
  static inline const auto fields = std::tuple{
      required("secretRef", &R::secret_ref),
      required("value", &R::value),
  };
};

}  // namespace host::records

namespace host::rpc::secrets_rpc {
namespace {

// Every store failure answers INTERNAL with its own outermost text.
std::unexpected<Error> store_failure(Error e) { return std::unexpected(std::move(e).as_internal()); }

}  // namespace

void register_secret_methods(MethodTable& table) {
  table.add<SecretSetParams, SecretSetAnswer>("secrets.set", {}, [](Call& call, const SecretSetParams& p) -> Reply {
    auto backend = secrets::write_secret(call.host().secrets, p.secret_ref, p.value);
    // The backend name may be moved out only after this check, since the result holds either a
    // name or an error.
    if (!backend) return store_failure(std::move(backend.error()));
    return records::encode(SecretSetAnswer{true, std::move(*backend)});
  });
  table.add<SecretRefParams, SecretHasAnswer>("secrets.has", {}, [](Call& call, const SecretRefParams& p) -> Reply {
    return records::encode(SecretHasAnswer{secrets::has_secret(call.host().secrets, p.secret_ref)});
  });
  table.add<SecretRefParams, SecretValueAnswer>("secrets.getForRuntime", {}, [](Call& call, const SecretRefParams& p) -> Reply {
    // The result has two layers. An outer error is a store failure; an empty inner optional is a
    // successful read that found nothing, and is answered with a null value.
    auto value = secrets::read_secret(call.host().secrets, p.secret_ref);
    if (!value) return store_failure(std::move(value.error()));
    return records::encode(SecretValueAnswer{std::move(*value)});
  });
  table.add<SecretRefParams, records::OkAnswer>("secrets.delete", {}, [](Call& call, const SecretRefParams& p) -> Reply {
    // The status tells only success or failure, so the answer does not say whether a value existed
    // before the call.
    if (auto st = secrets::delete_secret(call.host().secrets, p.secret_ref); !st)
      return store_failure(std::move(st.error()));
    return records::encode(records::OkAnswer{});
  });
  // A store failure is internal; none is an answer of its own.
  for (const char* name : {"secrets.set", "secrets.has", "secrets.getForRuntime", "secrets.delete"}) table.answers(name, {});
}

}  // namespace host::rpc::secrets_rpc
