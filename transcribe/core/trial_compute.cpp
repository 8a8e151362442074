#include "core/trial_compute.hpp"

#include <iterator>

#include "core/backend.hpp"

namespace transcribe::backend {
namespace {

// OpenMP stops the threads a smaller team leaves out and starts them anew for a larger
// one, so each change of count costs a start (on a busy machine several milliseconds):
// the trial changes count once, smaller first, and the share after each change is not
// timed. Each timed part is small: where a count is the slow one, each costs several times
// its share, and under load that is mostly the larger, whose first compute has nothing to
// go by.
constexpr double kWarmShare = 1.0 / 128;
constexpr double kPartShare = 1.0 / 64;
// The steps, in order: the trial count's, then the picked count's, each first untimed. Where
// the first timed parts differ this many times over, as a count whose threads other work
// parks does from one that has cores enough, the rest goes on at once; else the picked
// count has a second part.
struct Step {
  int at;  // 0 the picked count, 1 the trial count
  bool timed;
};
constexpr Step kSteps[] = {{1, false}, {1, true}, {0, false}, {0, true}, {0, true}};
constexpr int kStepCount = static_cast<int>(std::size(kSteps));
constexpr int kDecides = 3;  // the step after which a plain difference ends the trial
constexpr double kPlain = 2;

struct Trial {
  ggml_backend_sched_t sched;
  int32_t counts[2];  // picked, trial
  double total;
  double done = 0;  // the work of the nodes asked about so far
  double end = 0;   // the work at which the running step ends
  double step_from = 0;
  int step = 0;  // the running step; kStepCount and on, the rest
  int64_t t0 = 0;
  double us[2] = {0, 0};
  double work[2] = {0, 0};

  bool rest() const {
    if (step >= kStepCount) return true;
    if (step <= kDecides || work[0] <= 0 || work[1] <= 0) return false;
    const double ratio = (us[1] / work[1]) / (us[0] / work[0]);
    return ratio >= kPlain || ratio * kPlain <= 1;
  }
  int32_t faster() const { return us[1] * work[0] < us[0] * work[1] ? counts[1] : counts[0]; }
  int32_t count() const { return rest() ? faster() : counts[kSteps[step].at]; }
  double share() const { return kSteps[step].timed ? kPartShare : kWarmShare; }
};

// Asked of each node in turn whether a step ends with it; told once each such step is computed.
bool on_node(ggml_tensor* t, bool ask, void* data) {
  auto& tr = *static_cast<Trial*>(data);
  if (ask) {
    if (tr.rest()) return false;
    tr.done += node_work(t);
    return tr.done >= tr.end;
  }
  const int64_t now = ggml_time_us();
  if (const Step& ran = kSteps[tr.step]; ran.timed) {
    tr.us[ran.at] += static_cast<double>(now - tr.t0);
    tr.work[ran.at] += tr.done - tr.step_from;
  }
  tr.step += 1;
  tr.step_from = tr.done;
  if (!tr.rest()) tr.end = tr.done + tr.share() * tr.total;
  set_sched_threads(tr.sched, tr.count());
  tr.t0 = ggml_time_us();
  return true;
}

// A probe's first share: enough nodes, and barriers, to show a parked thread, and a
// small part of what a probe tens of times slower would cost whole.
constexpr double kProbeShare = 1.0 / 16;

struct Probe {
  ggml_backend_sched_t sched;
  int32_t fallback;
  double limit_us;
  double total;
  double done = 0;
  bool decided = false;
  int64_t t0 = 0;
  double cut_us = 0;
};

bool on_probe_node(ggml_tensor* t, bool ask, void* data) {
  auto& p = *static_cast<Probe*>(data);
  if (ask) {
    if (p.decided) return false;
    p.done += node_work(t);
    return p.done >= kProbeShare * p.total;
  }
  p.decided = true;
  const auto us = static_cast<double>(ggml_time_us() - p.t0);
  if (p.done > 0 && us * p.total > p.limit_us * p.done) {
    p.cut_us = us * p.total / p.done;
    set_sched_threads(p.sched, p.fallback);
  }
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
  tr.end = tr.share() * tr.total;
  set_sched_threads(sched, tr.count());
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
                          double& cut_us) {
  Probe p{sched, fallback, limit_us, graph_work(graph)};
  ggml_backend_sched_set_eval_callback(sched, on_probe_node, &p);
  p.t0 = ggml_time_us();
  const ggml_status st = ggml_backend_sched_graph_compute(sched, graph);
  ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
  cut_us = p.cut_us;
  return st;
}

}  // namespace transcribe::backend
