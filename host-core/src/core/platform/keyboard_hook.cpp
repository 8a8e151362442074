#include "core/platform/keyboard_hook.hpp"

namespace host::platform {

// No process on Linux can watch the whole desktop's keyboard without a display server's
// grab, which a headless child of the shell does not have.
bool run_keyboard_hook(const KeyHookProc&) { return false; }

}  // namespace host::platform
