// A graph's first compute timed at two thread counts, part by part.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::backend {

// The whole graph's time at each count, reckoned from the parts computed at it.
struct TrialTimes {
  double picked_us = 0;
  double trial_us = 0;
  bool timed = false;  // the graph had work enough for parts at both counts
};

// Whether `graph`, allocated on `sched`, computes as one part on the CPU and no one
// else watches its nodes, so that its parts may be computed at other thread counts.
bool can_trial(ggml_backend_sched_t sched, ggml_cgraph* graph);

// Computes `graph` on `sched`, set to `picked` threads: a first share of its work at them, then
// parts in turns at `trial` and at `picked`, then the rest at whichever computed its
// share of the work faster.
ggml_status compute_in_trial(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t picked, int32_t trial,
                             TrialTimes& times);

// Computes `graph` on `sched`, set to a probe's threads, and the rest at `fallback` once a
// first share of its work has taken longer than that share of `limit_us`. Gives the whole
// graph's time at `probe`, reckoned from that share, where it was cut short, else 0. The
// share is judged in growing steps from its first nodes, or only once it is done. Where
// `share_us` is given, the whole graph's time reckoned from that share goes there, cut or not.
ggml_status compute_probe(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t fallback, double limit_us,
                          double& cut_us, bool at_share_end = false, double* share_us = nullptr);

}  // namespace transcribe::backend
