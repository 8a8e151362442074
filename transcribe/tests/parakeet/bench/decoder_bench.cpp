// The TDT search at real sizes (encoder 1024 wide, predictor 640 x 2 layers,
// joint 640, 8193 tokens and 5 durations; seeded F32 weights) over 20 s of
// encoder frames: the graph steps on YORL_DECODER_THREADS threads (4 by
// default) against the plain one-thread loops they replaced, in alternating
// rounds. Prints parakeet.tdt_decoder.t<n>.graph_over_scalar (lower is faster).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder_fixture.hpp"
#include "paired.hpp"

namespace {

using namespace transcribe::parakeet;
using namespace transcribe::parakeet::test;

}  // namespace

int main() {
  const char* env = std::getenv("YORL_DECODER_THREADS");
  const int threads = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 4;
  const DecoderSpec s{.D = 1024, .H = 640, .J = 640, .V = 8193, .layers = 2, .durations = {0, 1, 2, 3, 4},
                      .max_symbols = 10, .scale = 1.0f, .seed = 8};
  MadeDecoder m(s);
  if (m.status != TRANSCRIBE_STATUS_OK) {
    std::fprintf(stderr, "decoder bench: decoder set-up failed (%d)\n", static_cast<int>(m.status));
    return 1;
  }
  const int32_t T = 250;  // 20 s at 80 ms a frame
  std::vector<float> enc(static_cast<size_t>(T) * s.D);
  Lcg rng{5};
  for (float& v : enc) v = static_cast<float>(rng.next());

  std::vector<DecodedToken> graph_out, scalar_out;
  auto graph = [&] {
    graph_out.clear();
    decode_tdt(m.decoder, enc.data(), T, s.D, threads, graph_out);
  };
  auto scalar = [&] {
    scalar_out.clear();
    ScalarSteps steps(m.decoder, enc.data(), T);
    LstmState committed;
    init_lstm_state(committed, s.layers, s.H);
    int32_t k_last = -1, iters = 0;
    SearchTiming tm;
    greedy_search(m.decoder, true, T, steps, committed, k_last, 0, false, scalar_out, tm, iters);
  };
  graph();
  scalar();
  std::fprintf(stderr, "decoder bench: %zu tokens (graph), %zu (scalar)\n", graph_out.size(), scalar_out.size());
  const auto ratios = yorl::bench::paired_ratios(yorl::bench::rounds(5), scalar, graph);
  yorl::bench::print_ratio("parakeet.tdt_decoder.t" + std::to_string(threads) + ".graph_over_scalar", ratios, 0.5);
  return 0;
}
