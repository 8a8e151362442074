#pragma once
// The PEM bundle of public root certificates compiled into the host.
#include <string_view>

namespace host::config_sync::transport {

std::string_view embedded_ca_roots();

}  // namespace host::config_sync::transport
