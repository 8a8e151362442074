#pragma once
// The application preferences that travel: a fixed set of members of the "app" document,
// merged into the local document whole, once the providers they name exist here.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync::apply {

// Copies the portable members of `source` over those of `target`, in the source's order.
void copy_portable_preferences(const nlohmann::json& source, nlohmann::json& target);

// When `value` is an object with a text "providerId", that provider must exist here
// (CONFIG_SYNC_DEPENDENCY otherwise, naming `label`).
Status check_provider_reference(state::HostState& host, const nlohmann::json& value, std::string_view label)
    REQUIRES(host_state_lock);

}  // namespace host::config_sync::apply
