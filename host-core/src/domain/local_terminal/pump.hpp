#pragma once
// The output thread of one terminal.
#include <expected>
#include <memory>
#include <string>

#include "domain/local_terminal/local_terminal.hpp"

namespace host::local_terminal {

// Starts the thread (never joined). No reader: the terminal is closed and removed, its exit
// event sent, and the open still succeeds. No thread: the failure text, the terminal untouched.
std::expected<void, std::string> spawn_output_pump(const std::shared_ptr<LocalTerminal>& terminal,
                                                   const std::shared_ptr<TerminalRegistry>& registry,
                                                   TerminalEventSink sink);

}  // namespace host::local_terminal
