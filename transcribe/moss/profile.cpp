// The per-op wall-time profile of TRANSCRIBE_PERF_DEBUG: every node is
// observed on its own, its time added to its operation.
#include <algorithm>
#include <numeric>

#include "core/log.hpp"
#include "moss/run.hpp"

namespace transcribe::moss {

// The scheduler calls this twice per node: with ask set before computing it, where true requests
// the node's result, and again once that is ready. Asking for every node makes them run one at a
// time, which allows a time per operation but slows the run. Returning true the second time lets
// the computation go on.
bool profile_eval_callback(ggml_tensor* t, bool ask, void* user) {
  auto* p = static_cast<OpProfile*>(user);
  if (p == nullptr) return true;
  if (ask) {
    p->start = ggml_time_us();
    return true;
  }
  const auto op = static_cast<size_t>(t->op);
  if (op < p->us.size()) {
    p->us[op] += ggml_time_us() - p->start;
    p->count[op] += 1;
  }
  return true;
}

void print_op_profile(const char* label, const OpProfile& p) {
  constexpr auto kDebug = TRANSCRIBE_LOG_LEVEL_DEBUG;
  const int64_t total = std::accumulate(p.us.begin(), p.us.end(), int64_t{0});
  // Sorting operation numbers rather than times keeps each time tied to its name and count; equal
  // times stay in operation order.
  std::vector<size_t> order(p.us.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p.us[a] > p.us[b]; });
  log_printf(kDebug, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", label, total / 1000.0);
  for (size_t op : order) {
    // The order is descending, so the first zero ends the operations that have a time.
    if (p.us[op] == 0) break;
    const double share = total < 1 ? 0.0 : 100.0 * static_cast<double>(p.us[op]) / static_cast<double>(total);
    log_printf(kDebug, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", ggml_op_name(static_cast<ggml_op>(op)),
               p.us[op] / 1000.0, share, static_cast<long long>(p.count[op]));
  }
}

void print_run_profile(const MossSession& s, const RunProfile& r, int32_t T_prompt, int32_t T_enc) {
  constexpr auto kDebug = TRANSCRIBE_LOG_LEVEL_DEBUG;
  log_printf(kDebug,
             "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
             "encoder_use_flash=%d)",
             s.mel_us / 1000.0, s.encode_us / 1000.0, s.decode_us / 1000.0, s.flash_dec ? 1 : 0, s.flash_enc ? 1 : 0);
  const auto n = static_cast<int32_t>(r.step_us.size());
  log_printf(kDebug, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d", r.prefill_us / 1000.0, n,
             T_prompt, T_enc);
  // Without steps there is no count to divide by and no last element to read.
  if (n > 0) {
    std::vector<int64_t> sorted = r.step_us;
    std::sort(sorted.begin(), sorted.end());
    const int64_t sum = std::accumulate(sorted.begin(), sorted.end(), int64_t{0});
    auto pct = [&](double q) {
      // The index is cut to a whole number, without interpolation: with n = 10, p90 gives 9 * 0.9
      // = 8.1 and reads sorted[8], the ninth smallest.
      const auto i = std::min(static_cast<size_t>(static_cast<double>(n - 1) * q), sorted.size() - 1);
      return sorted[i] / 1000.0;
    };
    log_printf(kDebug,
               "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
               sum / 1000.0, sum / 1000.0 / n, pct(0.5), pct(0.9), pct(0.99), sorted.back() / 1000.0);
    log_printf(kDebug,
               "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
               r.input_us / 1000.0, r.input_us / 1000.0 / n, r.argmax_us / 1000.0, r.argmax_us / 1000.0 / n);
  }
  print_op_profile("ENCODE", r.encode);
  print_op_profile("DECODE", r.decode);
}

}  // namespace transcribe::moss
