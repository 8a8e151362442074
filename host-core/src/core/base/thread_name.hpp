#pragma once
// Names the calling thread, as debuggers, logs and `top -H` show it.
#include <string_view>

namespace host::base {

// Called by a new thread before anything else: a name set by its starter
// comes only after the start, and until then the thread runs under the
// starter's. Linux keeps the first 15 bytes.
void name_this_thread(std::string_view name);

}  // namespace host::base
