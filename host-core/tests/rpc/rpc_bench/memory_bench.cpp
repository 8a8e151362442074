// Peak memory of the built host for the two big requests: one 60 MiB session.appendMessage,
// and session.get without a page limit on a 26 MiB transcript (read by a freshly started
// host). Each case runs in its own host process; the peak is the process's maximum resident
// size, the figure /usr/bin/time -v reports. Targets: about 3 copies of the message, and
// at most 3x the transcript file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/bench_child.hpp"

namespace {

using host::bench::Child;
using Json = nlohmann::json;

constexpr double kMiB = 1024.0 * 1024.0;

struct DataDir {
  std::string path;
  DataDir() {
    char tmpl[] = "/tmp/yorl-memory-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~DataDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

int next_id = 1;

Json call(Child& host, const std::string& method, const Json& params) {
  host.send(Json{{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", method}, {"params", params}}.dump() + "\n");
  return Json::parse(host.line());
}

void handshake(Child& host) { call(host, "app.handshake", {{"protocolVersion", 11}}); }

// Words rather than one repeated byte, so the search index sees ordinary text.
std::string text_of(std::size_t bytes) {
  static const std::string words = "the quick brown fox jumps over the lazy dog while seven engineers build ";
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) out += words;
  out.resize(bytes);
  return out;
}

Json message(const std::string& id, std::string content) {
  return {{"id", id}, {"role", "user"}, {"content", std::move(content)}, {"createdAt", "2026-01-01T00:00:00.000Z"}};
}

std::string create_session(Child& host) { return call(host, "session.create", Json::object())["result"]["session"]["id"]; }

void report(benchmark::State& state, long peak, double payload) {
  state.counters["peak_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["payload_MiB"] = payload / kMiB;
  state.counters["peak_per_payload"] = static_cast<double>(peak) / payload;
}

// The host after its handshake alone, for reference.
void BM_IdleHost(benchmark::State& state) {
  for (auto _ : state) {
    DataDir dir;
    Child host(YORL_HOST_BINARY, dir.path);
    handshake(host);
    state.counters["peak_MiB"] = static_cast<double>(host.finish()) / kMiB;
  }
}

void BM_AppendMessage60MiB(benchmark::State& state) {
  const std::size_t size = 60u << 20;
  for (auto _ : state) {
    DataDir dir;
    Child host(YORL_HOST_BINARY, dir.path);
    handshake(host);
    const std::string id = create_session(host);
    Json answer = call(host, "session.appendMessage", {{"sessionId", id}, {"message", message("m1", text_of(size))}});
    if (!answer.contains("result")) state.SkipWithError(answer.dump().c_str());
    report(state, host.finish(), static_cast<double>(size));
  }
}

void BM_SessionGetWhole26MiB(benchmark::State& state) {
  for (auto _ : state) {
    DataDir dir;
    std::string id;
    {
      Child writer(YORL_HOST_BINARY, dir.path);
      handshake(writer);
      id = create_session(writer);
      for (int i = 0; i < 26; ++i)
        call(writer, "session.appendMessage",
             {{"sessionId", id}, {"message", message("m" + std::to_string(i), text_of(1u << 20))}});
    }
    const auto file = std::filesystem::path(dir.path) / "sessions" / (id + ".jsonl");
    const double size = static_cast<double>(std::filesystem::file_size(file));
    Child host(YORL_HOST_BINARY, dir.path);
    handshake(host);
    Json answer = call(host, "session.get", {{"id", id}});
    if (!answer.contains("result") || answer["result"]["session"]["messages"].size() != 26)
      state.SkipWithError("session.get did not answer the whole transcript");
    report(state, host.finish(), size);
  }
}

BENCHMARK(BM_IdleHost)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendMessage60MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionGetWhole26MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
