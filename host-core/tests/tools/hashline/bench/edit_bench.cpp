// Throughput of the edit format on large files: decoding and tagging, the Read window,
// the binary test (which must not grow with the file) and a many-operation edit.
#include <benchmark/benchmark.h>

#include <string>

#include "tools/hashline/apply.hpp"
#include "tools/hashline/view.hpp"

namespace {

using namespace host::tools::hashline;

// Line i refers to value_(i - 1), so no two lines are alike, and every line ends in CR LF, which
// gives decoding endings to convert. lines(1) yields "    let value_1 = compute(value_0);\r\n".
std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += "    let value_";
    s += std::to_string(i);
    s += " = compute(value_";
    s += std::to_string(i - 1);
    s += ");\r\n";
  }
  return s;
}

void BM_DecodeAndTag(benchmark::State& state) {
  const std::string bytes = lines(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto decoded = tag::decode_text(bytes);
    benchmark::DoNotOptimize(tag::compute_tag(decoded.text));
  }
  // Counts the raw input, CR bytes included, so the rate is per byte read and not per byte of
  // decoded text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeAndTag)->Arg(1000)->Arg(50000);

void BM_ReadWindow(benchmark::State& state) {
  // Decoded once outside the loop, so only the rendering is timed.
  const auto decoded = tag::decode_text(lines(50000));
  for (auto _ : state) benchmark::DoNotOptimize(render_tagged_lines("a.rs", decoded, "ABCD", 20000, 4000, 16384, 131072));
}
BENCHMARK(BM_ReadWindow);

void BM_BinaryTestIsBounded(benchmark::State& state) {
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(tag::is_binary(bytes));
}
// 4096 bytes against 67108864: near-equal times show that the cost does not follow the size.
BENCHMARK(BM_BinaryTestIsBounded)->Arg(1 << 12)->Arg(1 << 26);

void BM_ApplyManyOps(benchmark::State& state) {
  const std::string bytes = lines(100000);
  // Taken from the same bytes that are passed to apply_edit_ops, so the tag describes the content
  // being edited.
  const std::string live_tag = tag::compute_tag(tag::decode_text(bytes).text);
  std::string ops;
  for (int i = 0; i < 200; ++i) {
    // Operation i replaces two lines with one row: i = 0 covers 1.=2 and i = 199 covers
    // 99501.=99502, so the ranges never overlap and stay within the 100000 lines.
    ops += "PUT " + std::to_string(i * 500 + 1) + ".=" + std::to_string(i * 500 + 2) + ":\n+replaced\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(apply::apply_edit_ops("a.rs", "/w/a.rs", live_tag, ops, bytes, std::nullopt));
}
BENCHMARK(BM_ApplyManyOps);

}  // namespace

BENCHMARK_MAIN();
