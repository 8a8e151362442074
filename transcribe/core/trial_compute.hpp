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

}  // namespace transcribe::backend
