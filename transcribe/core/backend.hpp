// Backends and devices: module loading, device kinds, the backend selection
// of a model, guarded teardown and thread counts.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ggml-backend.h"
#include "transcribe.h"

namespace transcribe::backend {

void free_backend_guarded(ggml_backend_t backend);

}  // namespace transcribe::backend

namespace transcribe {

struct GuardedBackendFree {
  void operator()(ggml_backend_t b) const { backend::free_backend_guarded(b); }
};

// A backend, freed through the teardown guard.
using BackendPtr = std::unique_ptr<ggml_backend, GuardedBackendFree>;

}  // namespace transcribe

namespace transcribe::backend {

// A model's primary backend and the scheduler's list (CPU last when present).
// It owns the backends of the list (primary is one of them) and frees them as
// it goes; what uses them (a scheduler, buffers) goes first.
struct BackendSelection {
  uint32_t request = 0;
  ggml_backend_t primary = nullptr;
  int32_t primary_kind = 0;
  std::vector<ggml_backend_t> backends;  // the list, as the scheduler takes it
  std::vector<BackendPtr> owners;        // the same backends, owned

  // Appends `b` to the list and takes it.
  void add(ggml_backend_t b) {
    owners.emplace_back(b);
    backends.push_back(b);
  }
};

int32_t device_kind(ggml_backend_dev_t dev);
const char* kind_name(int32_t kind);  // "unknown" outside 1..8

// Whether `dev` is one of the devices registered with ggml.
bool is_registered(ggml_backend_dev_t dev);

// Starts one device; a throwing start is logged and gives NULL.
ggml_backend_t init_device(ggml_backend_dev_t dev, const char* who);

// Fills `out` from the load request (and device, when given).
transcribe_status select_model_backend(uint32_t request, ggml_backend_dev_t device, const char* who,
                                       BackendSelection& out);

// ggml_backend_sched_new over `backends` (no buffer types, not parallel,
// operation offload on). ggml leaves its own allocations there unchecked and
// aborts the process at the first graph when one failed, so the memory is
// tried first: `out_of_memory` and a log line naming `who` instead.
ggml_backend_sched_t new_sched(const std::vector<ggml_backend_t>& backends, size_t graph_size, const char* who,
                               bool& out_of_memory);

// Frees every backend of a selection through the guard and empties it.
void release_selection(BackendSelection& sel);

// Fresh instances of the model's devices, in the model's order, for one session.
// A backend keeps state for the graph it computes (the CPU backend its work
// buffer and thread count), so sessions that share a model compute on their own
// instances; the weights stay in the model's buffers, which any instance of the
// same device reads. 8 when a device does not start.
transcribe_status start_session_backends(const BackendSelection& model, const char* who, BackendSelection& out);

void free_buffer_guarded(ggml_backend_buffer_t buffer);
void free_sched_guarded(ggml_backend_sched_t sched);

// Applies the thread count to every backend of the scheduler that takes one;
// n < 1 picks min(usable cores, 8), and no count exceeds the usable cores.
// Returns the count used.
int32_t set_sched_threads(ggml_backend_sched_t sched, int32_t n);

// The mean work of the graph's computing nodes (views left out), in
// multiply-adds (element operations for the nodes that do no products); 0 for
// a graph without any.
double work_per_node(const ggml_cgraph* graph);
// The work of one node as work_per_node counts it; 0 for a view.
double node_work(const ggml_tensor* t);
// Operations of our own (GGML_OP_CUSTOM nodes) that do more than an element
// operation per output say how much, by the function their nodes call: an
// encoder of sgemm nodes would otherwise count as little work as its additions,
// and get the threads and probes of a small graph. Registered as the library
// loads, before any graph is computed.
using CustomWork = double (*)(const ggml_tensor* node);
bool set_custom_work(ggml_custom_op_t fun, CustomWork work);
// The work of all the graph's nodes.
double graph_work(const ggml_cgraph* graph);

// Threads worth starting for nodes of that mean work: from 1 to `cap`.
int32_t threads_for_work(double per_node, int32_t cap);

// Threads for `graph`: as many as its work per node pays for, up to the
// caller's `n` (the usable cores when n < 1, and never more than them). Every
// node ends at a barrier all threads wait at, so a one-token decoder graph of
// hundreds of small nodes gets few and a long encoder graph gets all.
int32_t graph_threads(const ggml_cgraph* graph, int32_t n);

class ThreadChoice;

// Computes `graph` on `sched` with the count `choice` picks within the
// caller's `n` (as graph_threads caps it), starting from graph_threads' fit,
// and gives `choice` the compute time.
ggml_status sched_compute(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t n, ThreadChoice& choice);

// sched_compute with `us` getting the compute time. A failure logs `fail_line`,
// a format that may take ggml's status as %d (NULL logs nothing), and gives
// TRANSCRIBE_STATUS_GGUF_LOAD_ERROR.
transcribe_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t n, ThreadChoice& choice,
                                const char* fail_line, int64_t& us);

}  // namespace transcribe::backend

namespace transcribe::env {

const char* value(const char* name);  // NULL when unset or empty
bool flag(const char* name);          // set, non-empty and not starting with '0'
void apply_flash_overrides(bool& a, bool& b);

}  // namespace transcribe::env

namespace transcribe {

// The cores this process may run on (its affinity mask, within its cgroup's CPU quota), at least 1.
int32_t usable_cores();

// n < 1 or n >= usable cores gives the usable core count.
int32_t resolve_thread_count(int32_t n);

}  // namespace transcribe
