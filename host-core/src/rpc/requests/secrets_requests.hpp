#pragma once
// The secrets.* requests: store, test, read and delete a value of the encrypted secret store.
// Values pass through untouched and are never logged.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::secrets_rpc {

void register_secret_methods(MethodTable& table);

}  // namespace host::rpc::secrets_rpc
