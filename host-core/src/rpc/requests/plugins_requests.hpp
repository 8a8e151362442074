#pragma once
// The plugins.* requests: list, permissions, locale, enable and disable, auto update, grants,
// scope, uninstall, development loads, installs from a file or folder, and the answer that
// completes a plug-in tool call.
#include "core/error/error.hpp"
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::plugins_rpc {

// An install or marketplace failure as answered: its outermost text, with the code that the
// text's "CODE:" prefix names among the plug-in codes; any other text is internal.
Error plugin_error_from_error(const Error& error);

void register_plugin_methods(MethodTable& table);

}  // namespace host::rpc::plugins_rpc
