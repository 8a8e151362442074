// Encoding time against text length: byte-pair merging stays linear in the
// number of words (each word's queue holds only its own candidates).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tokenizer/tokenizer.hpp"
#include "tokenizer/unicode.hpp"

namespace {

transcribe::Tokenizer make_tokenizer(const char* pre) {
  transcribe::Tokenizer t;
  std::vector<std::string> pieces;
  for (int b = 0; b < 256; ++b) pieces.push_back(transcribe::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
  // Merges that rebuild the words of the sample text letter by letter.
  const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"};
  int32_t rank = 0;
  for (const char* w : words) {
    std::string left(1, w[0]);
    for (const char* c = w + 1; *c; ++c) {
      std::string right(1, *c);
      t.merge_ranks[left + '\x1F' + right] = rank++;
      left += right;
      pieces.push_back(left);
    }
  }
  t.install_pieces(pieces);
  t.model = "gpt2";
  t.pre = pre;
  t.kind = transcribe::Tokenizer::Kind::ByteLevelBpe;
  return t;
}

void BM_Encode(benchmark::State& state, const char* pre) {
  transcribe::Tokenizer t = make_tokenizer(pre);
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += "the quick brown fox jumps over the lazy dog 1234, ";
  std::vector<int32_t> ids;
  for (auto _ : state) {
    t.encode(text, ids);
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}

BENCHMARK_CAPTURE(BM_Encode, gpt2, "gpt2")->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_Encode, qwen2, "qwen2")->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
