#include "core/trial_compute.hpp"

#include <algorithm>

#include "core/backend.hpp"
#include "core/thread_choice.hpp"

namespace transcribe::backend {
namespace {

// The first share wakes the picked count's threads (those a smaller team leaves out go to
// sleep) and is not timed. Each timed part is small, though it ends only at the first
// node past its share: where a count is the slow one, under load mostly the larger, each
// part costs several times its share.
constexpr double kWarmShare = 1.0 / 128;
constexpr double kPartShare = 1.0 / 64;
// Parts in turns: trial, picked, then the same again unless the first two differ this
// many times over, as a count whose threads other work parks does from one that has
// cores enough.
constexpr int kTimedParts = 4;
constexpr double kPlain = 2;

struct Trial {
  ggml_backend_sched_t sched;
  int32_t counts[2];  // picked, trial
  double total;
  double done = 0;  // the work of the nodes asked about so far
  double end = 0;   // the work at which the running part ends
  double part_from = 0;
  int part = 0;  // 0 the warm share, then the timed parts, then the rest
  int64_t t0 = 0;
  double us[2] = {0, 0};
  double work[2] = {0, 0};

  bool rest() const {
    if (part > kTimedParts) return true;
    if (part != 3 || work[0] <= 0 || work[1] <= 0) return false;
    const double ratio = (us[1] / work[1]) / (us[0] / work[0]);
    return ratio >= kPlain || ratio * kPlain <= 1;
  }
  // Parts at the two counts cover different nodes, whose time per unit of work differs by
  // kind (a depthwise convolution beside a dense one): the trial count takes the rest only
  // where it is clearly faster, as where other work parks the picked count's threads.
  int32_t faster() const {
    return us[1] * work[0] * ThreadChoice::kTrialMargin < us[0] * work[1] ? counts[1] : counts[0];
  }
  int32_t count() const { return part == 0 ? counts[0] : rest() ? faster() : counts[part % 2 == 1 ? 1 : 0]; }
};

// Asked of each node in turn whether a part ends with it; told once each such part is computed.
bool on_node(ggml_tensor* t, bool ask, void* data) {
  auto& tr = *static_cast<Trial*>(data);
  if (ask) {
    if (tr.rest()) return false;
    tr.done += node_work(t);
    return tr.done >= tr.end;
  }
  const int64_t now = ggml_time_us();
  if (tr.part > 0) {
    const int at = tr.part % 2 == 1 ? 1 : 0;
    tr.us[at] += static_cast<double>(now - tr.t0);
    tr.work[at] += tr.done - tr.part_from;
  }
  tr.part += 1;
  tr.part_from = tr.done;
  tr.end = tr.done + kPartShare * tr.total;
  set_sched_threads(tr.sched, tr.count());
  tr.t0 = ggml_time_us();
  return true;
}

// A probe's first share: enough nodes, and barriers, to show a parked thread, and a
// small part of what a probe tens of times slower would cost whole. It is computed in
// steps, the first a node or two and each after it as much as all before, and judged
// after each: under load a parked thread shows already at the first node, some ten times
// sooner than at the share's end. Each step's end is a barrier more, which an idle
// machine's probe pays a few times, not at every node.
constexpr double kProbeShare = 1.0 / 16;
constexpr double kFirstStep = kProbeShare / 32;

// Whether a compute may end at `t`: the CPU computes a norm and the product after it as
// one node, and a probe's result is to be the same as any other compute's.
bool may_end_at(const ggml_tensor* t) { return node_work(t) > 0 && t->op != GGML_OP_RMS_NORM; }

struct Probe {
  ggml_backend_sched_t sched;
  int32_t fallback;
  double limit_us;
  double total;
  double done = 0;
  double step_end = 0;
  bool decided = false;
  int64_t t0 = 0;
  double cut_us = 0;
  double share_us = 0;  // the whole graph's time reckoned from the first share
};

bool on_probe_node(ggml_tensor* t, bool ask, void* data) {
  auto& p = *static_cast<Probe*>(data);
  const double share = kProbeShare * p.total;
  if (ask) {
    if (p.decided) return false;
    p.done += node_work(t);
    return (p.done >= p.step_end && may_end_at(t)) || p.done >= share;
  }
  p.step_end = 2 * p.done;
  // Judged by the share's part of the limit until the share is done, then by the work done.
  const double judged = std::max(p.done, share);
  const auto us = static_cast<double>(ggml_time_us() - p.t0);
  if (p.done >= share && judged > 0) p.share_us = us * p.total / judged;
  if (judged > 0 && us * p.total > p.limit_us * judged) {
    p.decided = true;
    p.cut_us = us * p.total / judged;
    set_sched_threads(p.sched, p.fallback);
  }
  if (p.done >= share) p.decided = true;
  return true;
}

}  // namespace

bool can_trial(ggml_backend_sched_t sched, ggml_cgraph* graph) {
  // A profiling run keeps the eval callback for itself.
  if (sched == nullptr || graph == nullptr || env::flag("TRANSCRIBE_PERF_DEBUG")) return false;
  if (ggml_backend_sched_get_n_splits(sched) != 1 || ggml_graph_n_nodes(graph) < 1) return false;
  ggml_backend_t b = ggml_backend_sched_get_tensor_backend(sched, ggml_graph_node(graph, -1));
  ggml_backend_dev_t dev = b != nullptr ? ggml_backend_get_device(b) : nullptr;
  return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

ggml_status compute_in_trial(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t picked, int32_t trial,
                             TrialTimes& times) {
  Trial tr{sched, {picked, trial}, graph_work(graph)};
  tr.end = kWarmShare * tr.total;
  ggml_backend_sched_set_eval_callback(sched, on_node, &tr);
  tr.t0 = ggml_time_us();
  const ggml_status st = ggml_backend_sched_graph_compute(sched, graph);
  ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
  times = TrialTimes{};
  if (tr.work[0] > 0 && tr.work[1] > 0) {
    times.picked_us = tr.us[0] / tr.work[0] * tr.total;
    times.trial_us = tr.us[1] / tr.work[1] * tr.total;
    times.timed = true;
  }
  return st;
}

ggml_status compute_probe(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t fallback, double limit_us,
                          double& cut_us, bool at_share_end, double* share_us) {
  Probe p{sched, fallback, limit_us, graph_work(graph)};
  p.step_end = (at_share_end ? kProbeShare : kFirstStep) * p.total;
  ggml_backend_sched_set_eval_callback(sched, on_probe_node, &p);
  p.t0 = ggml_time_us();
  const ggml_status st = ggml_backend_sched_graph_compute(sched, graph);
  ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
  cut_us = p.cut_us;
  if (share_us != nullptr) *share_us = p.share_us;
  return st;
}

}  // namespace transcribe::backend
