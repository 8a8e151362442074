#pragma once
// The providers.* requests: provider records, presets, keys, the model catalogue and the
// saved order. Params and results carry keys, so none of them is logged.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::provider_rpc {

void register_provider_methods(MethodTable& table);

// A failure of create, update and ensurePreset: MODEL_ALIAS_TOO_LONG and
// MODEL_BINDINGS_DEGRADED texts are invalid input under their own code, the rest INTERNAL.
Error model_error_from_error(Error error);

}  // namespace host::rpc::provider_rpc
