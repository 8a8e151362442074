#pragma once
// The session.* arms of history and recovery (branching, import, replacing and cutting the
// message list, revisions, in-flight replies, usage, compactions) and the usage history.
#include "rpc/dispatch.hpp"

namespace host::rpc {

// Also installs the session store's append, turn-end and start-up recovery steps.
void register_history_methods(MethodTable& table);

// The store steps this module owns, installed into the session store's hooks.
void install_history_hooks();

}  // namespace host::rpc
