#pragma once
// Serving: the reader and writer threads, the admission of at most 32 running requests,
// and the ordered shutdown whose outcome decides the exit code. serve() runs on the main
// thread and owns the stdin reader, the stdout writer, the background sync thread and the
// request pool. The reader admits each line itself and answers a cheap request on the spot
// when the HostState lock is free at once (it never waits for it); every other request runs
// on a pool worker. The main thread only waits for serving to end, then shuts down: it takes
// the lock once, to end tool calls and terminals. An answer is written by the thread that
// made it when the output has room and nothing is queued before it; else the writer thread
// writes it, in order behind the queued lines.
#include <expected>
#include <memory>
#include <string>

#include "rpc/transport/dispatch.hpp"
#include "rpc/transport/line_io.hpp"
#include "services/state/host_state.hpp"

namespace host::rpc {

inline constexpr std::ptrdiff_t kRequestPermits = 32;

// Serves requests from `input` with answers to `output` until input ends or the writer
// stops. The error is the failure text the host exits with.
std::expected<void, std::string> serve(const MethodTable& table, state::StateHandle state,
                                       std::unique_ptr<ByteSource> input, std::unique_ptr<ByteSink> output);

// serve() on the process's standard input and output.
std::expected<void, std::string> serve_stdio(const MethodTable& table, state::StateHandle state);

}  // namespace host::rpc
