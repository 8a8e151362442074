// A transcript of 100,000 messages: the cost of appending them one durable line at a time,
// then of reading the last page, the first page and one message by id through the offset
// index, which must not grow with the file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "stores/transcripts/index.hpp"
#include "stores/transcripts/transcript.hpp"

namespace {

using namespace host::transcripts;
using host::records::Json;
using host::records::MessageRecord;

constexpr int kMessages = 100000;
constexpr std::uint64_t kPage = 50;

struct BigTranscript {
  std::string data_dir;
  TranscriptIndex index;

  BigTranscript() {
    char tmpl[] = "/tmp/yorl-transcript-bench-XXXXXX";
    data_dir = ::mkdtemp(tmpl);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      MessageRecord m;
      m.id = "m" + std::to_string(i);
      m.role = i % 2 ? "assistant" : "user";
      m.blocks = Json::array({Json{{"type", "text"}, {"text", "message number " + std::to_string(i) + " with some words"}}});
      m.createdAt = "2024-01-01T00:00:00.000Z";
      if (!append_messages(data_dir, "bench", "2024-01-01T00:00:00.000Z", m)) std::abort();
    }
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("appended %d messages in %.2f s (%.1f us per durable append)\n", kMessages, secs, secs * 1e6 / kMessages);
    index = *refresh_transcript_index(data_dir, "bench", {});
  }
  ~BigTranscript() { std::filesystem::remove_all(data_dir); }
};

BigTranscript& big() {
  static BigTranscript instance;
  return instance;
}

void BM_LastPage(benchmark::State& state) {
  auto& t = big();
  for (auto _ : state)
    benchmark::DoNotOptimize(read_message_window(t.data_dir, "bench", t.index, kMessages - kPage, true, kPage));
}
BENCHMARK(BM_LastPage)->Unit(benchmark::kMicrosecond);

// The last page as the session store reads it: through the process-wide cache.
void BM_LastPageThroughCache(benchmark::State& state) {
  auto& t = big();
  for (auto _ : state) {
    auto index = cached_index(t.data_dir, "bench");
    benchmark::DoNotOptimize(read_message_window(t.data_dir, "bench", **index, kMessages - kPage, true, kPage));
  }
}
BENCHMARK(BM_LastPageThroughCache)->Unit(benchmark::kMicrosecond);

// Baseline for the two above: open the file, read the bytes of the last 50 lines and split
// them, with no decoding. The cached page should stay within 1.5x of this plus the decoding.
void BM_LastLinesRaw(benchmark::State& state) {
  auto& t = big();
  const std::string path = t.data_dir + "/sessions/bench.jsonl";
  const std::uint64_t from = t.index.message_offsets[kMessages - kPage];
  const std::uint64_t size = t.index.covered_length - from;
  std::string buffer(size, '\0');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto got = ::pread(fd, buffer.data(), size, static_cast<off_t>(from));
    ::close(fd);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got); ++lines) {
      auto nl = buffer.find('\n', at);
      benchmark::DoNotOptimize(std::string(buffer, at, nl - at));
      at = nl + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_LastLinesRaw)->Unit(benchmark::kMicrosecond);

void BM_FirstPage(benchmark::State& state) {
  auto& t = big();
  for (auto _ : state) benchmark::DoNotOptimize(read_message_window(t.data_dir, "bench", t.index, 0, true, kPage));
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMicrosecond);

// A message near the end: the probe walks from the newest line.
void BM_MessageById(benchmark::State& state) {
  auto& t = big();
  const std::string id = "m" + std::to_string(kMessages - 10);
  for (auto _ : state) {
    auto pos = find_message(t.data_dir, "bench", t.index, id);
    benchmark::DoNotOptimize(read_message_window(t.data_dir, "bench", t.index, **pos, true, 1));
  }
}
BENCHMARK(BM_MessageById)->Unit(benchmark::kMicrosecond);

// Bringing the cached index up to date when nothing changed: a stat, and no copy.
void BM_RefreshUnchanged(benchmark::State& state) {
  auto& t = big();
  for (auto _ : state) benchmark::DoNotOptimize(cached_index(t.data_dir, "bench"));
}
BENCHMARK(BM_RefreshUnchanged)->Unit(benchmark::kMicrosecond);

// For scale: indexing the whole file from nothing.
void BM_IndexFromScratch(benchmark::State& state) {
  auto& t = big();
  for (auto _ : state) benchmark::DoNotOptimize(refresh_transcript_index(t.data_dir, "bench", {}));
}
BENCHMARK(BM_IndexFromScratch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
