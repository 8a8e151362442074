// The round trip of a cheap request (app.health) through the built host, one at a time and
// with 32 in flight, against a bare echo child over the same pipes and the same driver.
// The host's sequential round trip should stay within a few times the echo's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/bench_child.hpp"

namespace {

constexpr const char* kHealth = R"({"jsonrpc":"2.0","id":7,"method":"app.health"})"
                                "\n";

using host::bench::Child;

struct Children {
  std::string data_dir;
  std::unique_ptr<Child> host;
  std::unique_ptr<Child> echo;

  Children() {
    char tmpl[] = "/tmp/yorl-rpc-bench-XXXXXX";
    data_dir = ::mkdtemp(tmpl);
    host = std::make_unique<Child>(YORL_HOST_BINARY, data_dir);
    host->send(R"({"jsonrpc":"2.0","id":1,"method":"app.handshake","params":{"protocolVersion":11}})"
               "\n");
    host->receive(1);
    echo = std::make_unique<Child>(YORL_ECHO_BINARY, data_dir);
  }
  ~Children() {
    host.reset();
    echo.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
  }
};

Children& children() {
  static Children instance;
  return instance;
}

// The one driver for both children: `in_flight` requests written at once, then as many answers read.
void round_trips(benchmark::State& state, Child& child) {
  const int in_flight = static_cast<int>(state.range(0));
  std::string batch;
  for (int i = 0; i < in_flight; ++i) batch += kHealth;
  for (auto _ : state) {
    child.send(batch);
    child.receive(in_flight);
  }
  state.SetItemsProcessed(state.iterations() * in_flight);
}

void BM_EchoChild(benchmark::State& state) { round_trips(state, *children().echo); }
void BM_HostHealth(benchmark::State& state) { round_trips(state, *children().host); }

BENCHMARK(BM_EchoChild)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HostHealth)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
