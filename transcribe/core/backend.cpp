/*
 * Turns a load request into a list of started ggml backends, gives each session its own instances
 * of them, and computes graphs with a thread count fitted to their work. select_model_backend
 * fills a BackendSelection in a fixed order, the chosen device first, then accelerators, then CPU,
 * and start_session_backends walks that list to repeat it. When a graph is computed, the per-node
 * work estimate becomes a starting thread count, a ThreadChoice may change it, and the measured
 * time goes back to that ThreadChoice. The selection owns every backend added to it, so schedulers
 * and buffers built on them must be freed first. Failures are reported as status codes or null,
 * mostly with a log line that starts with the caller's `who`.
 */
#include "core/backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/log.hpp"
#include "core/thread_choice.hpp"
#include "core/trial_compute.hpp"
#include "ggml.h"
#include "omp_team/cpus.hpp"

namespace transcribe::env {

// The pointer leads into the environment itself, so it holds only until something changes that
// variable; read it at once or copy it.
const char* value(const char* name) {
  if (name == nullptr) return nullptr;
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool flag(const char* name) {
  const char* v = value(name);
  // Only the first character counts: "0" and "01" are off, while "false" or "no" are on.
  return v != nullptr && v[0] != '0';
}

void apply_flash_overrides(bool& a, bool& b) {
  // The force switch is applied last, so it wins when both are set. With neither set, a and b keep
  // the caller's values.
  if (flag("TRANSCRIBE_NO_FLASH")) a = b = false;
  if (flag("TRANSCRIBE_FORCE_FLASH")) a = b = true;
}

}  // namespace transcribe::env

namespace transcribe {

// The clamp to INT32_MAX keeps the cast from turning a huge unsigned count negative.
int32_t usable_cores() {
  // A container or taskset may allow far fewer cores than the machine has.
  return static_cast<int32_t>(std::min<uint32_t>(omp_team::usable_cpus(), INT32_MAX));
}

// With 8 usable cores, 0, -3 and 12 all give 8, and 5 stays 5.
int32_t resolve_thread_count(int32_t n) {
  const int32_t h = usable_cores();
  return (n < 1 || n >= h) ? h : n;
}

}  // namespace transcribe

namespace transcribe::backend {
namespace {

// A null s is no match, which device_kind relies on for a device without a registry name. strncmp
// stops at the end of s, so a string shorter than the prefix does not match either.
bool starts_with(const char* s, const char* prefix) {
  return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Test switch: "*" or a substring of the device name marks a Metal device
// as lacking simdgroup matrix multiplication.
bool metal_lacks_simdgroup(ggml_backend_dev_t dev) {
  const char* v = env::value("TRANSCRIBE_TEST_METAL_NO_SIMDGROUP_MM");
  if (v == nullptr) return false;
  if (std::strcmp(v, "*") == 0) return true;
  const char* name = ggml_backend_dev_name(dev);
  return name != nullptr && std::strstr(name, v) != nullptr;
}

// Never null, so the result can go straight to %s and to the strstr in init_device.
const char* dev_name(ggml_backend_dev_t dev) {
  const char* n = ggml_backend_dev_name(dev);
  return n != nullptr ? n : "?";
}

// Null means the start failed and the error is already logged; callers only turn it into a status.
ggml_backend_t init_cpu(const char* who) {
  ggml_backend_t b = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (b != nullptr) return b;
  // The usual cause: the program never loaded the backend modules.
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr)
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
               "%s: failed to initialize CPU backend: no CPU backend is registered; call transcribe_init_backends "
               "with the folder that holds the ggml backend modules (libggml-cpu*.so, beside libtranscribe) before "
               "loading a model",
               who);
  else
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: failed to initialize CPU backend", who);
  return b;
}

// Warns and nothing more: the device stays in use, because the caller named it or asked for Metal
// by kind.
void warn_slow_metal(ggml_backend_dev_t dev, const char* who) {
  log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
             "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
             "incorrect and very slow",
             who, dev_name(dev));
}

// First GPU (then integrated GPU) of kind k that starts; k = 8 takes any.
ggml_backend_t pick_device(int32_t k, const char* who, int32_t& kind_out) {
  std::vector<ggml_backend_dev_t> candidates;
  // One pass over the registry per type puts all discrete GPUs ahead of the integrated ones, each
  // group in registry order.
  for (auto type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU})
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
      ggml_backend_dev_t dev = ggml_backend_dev_get(i);
      if (ggml_backend_dev_type(dev) == type) candidates.push_back(dev);
    }
  for (ggml_backend_dev_t dev : candidates) {
    const int32_t kind = device_kind(dev);
    // 8 is also what device_kind gives a GPU with an unrecognised registry, so such a device can
    // be picked only when any GPU will do.
    if (k != 8 && kind != k) continue;
    // Held by a BackendPtr so that the skip further down frees the started device.
    BackendPtr b{init_device(dev, who)};
    if (b == nullptr) continue;
    if (kind == 2 && metal_lacks_simdgroup(dev)) {
      // When any GPU will do, this device is passed over for the next candidate, and the caller
      // falls back to CPU if none is left. When Metal was asked for, there is nothing to replace
      // it with, so it is kept with a warning.
      if (k == 8) {
        log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
                   "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", who,
                   dev_name(dev));
        continue;
      }
      warn_slow_metal(dev, who);
    }
    log_printf(TRANSCRIBE_LOG_LEVEL_INFO, "%s: using %s backend: %s", who, kind_name(kind), dev_name(dev));
    kind_out = kind;
    // Ownership passes to the caller, who must add the backend to a selection. On the null return
    // below, kind_out is left as it was.
    return b.release();
  }
  return nullptr;
}

// Accelerators are optional: one that does not start is skipped and the selection goes on. Call
// this before adding the CPU backend, which has to stay last.
void add_accel_backends(BackendSelection& out, const char* who) {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    ggml_backend_t b = init_device(dev, who);
    if (b == nullptr) continue;
    log_printf(TRANSCRIBE_LOG_LEVEL_INFO, "%s: using accel backend: %s", who, dev_name(dev));
    out.add(b);
  }
}

// Kind a request needs from a device: -1 any, 0 none valid.
int32_t required_kind(uint32_t request) {
  // The results are device_kind's numbers, which differ from the request numbers: request 5 needs
  // kind 4 and request 6 needs kind 5. Requests 1 and 4 both need the CPU; they differ only in
  // whether accelerators join it.
  switch (request) {
    case 0: return -1;
    case 1:
    case 4: return 1;
    case 2: return 2;
    case 3: return 3;
    case 5: return 4;
    case 6: return 5;
    default: return 0;
  }
}

// The selection failed part-way: hand back what was started.
transcribe_status fail(BackendSelection& out, transcribe_status st) {
  release_selection(out);
  return st;
}

// Adds the accelerator backends, then the CPU backend last; CPU becomes the primary when no
// device took that place.
transcribe_status add_accel_and_cpu(BackendSelection& out, const char* who) {
  // The order matters: ggml's scheduler prefers backends earlier in the list and requires the last
  // one to be a CPU backend.
  add_accel_backends(out, who);
  ggml_backend_t cpu = init_cpu(who);
  // A GPU the caller added and any accelerators are already in `out`, so they are released here
  // too.
  if (cpu == nullptr) return fail(out, TRANSCRIBE_STATUS_BACKEND_ERROR);
  if (out.primary == nullptr) {
    out.primary = cpu;
    out.primary_kind = 1;
  }
  out.add(cpu);
  return TRANSCRIBE_STATUS_OK;
}

// Runs one free call and swallows what it throws. BackendPtr's deleter comes through here from
// destructors, where an escaping exception would end the process.
template <class Free>
void guarded(const char* fname, Free free_fn) {
  try {
    free_fn();
    // Thrown after free_fn has run, so the test exercises the catch path with the resource already
    // freed.
    if (env::value("TRANSCRIBE_TEST_TEARDOWN_THROW") != nullptr)
      throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
  } catch (const std::exception& e) {
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN, "%s threw during teardown (contained; resource may leak): %s", fname,
               e.what());
  } catch (...) {
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
               "%s threw an unknown exception during teardown (contained; resource may leak)", fname);
  }
}

}  // namespace

// ggml's device type says only that something is a GPU, so its kind is read from the prefix of its
// registry's name. A GPU with another name, or with no registry, is the generic 8; a null device
// is 0.
int32_t device_kind(ggml_backend_dev_t dev) {
  if (dev == nullptr) return 0;
  switch (ggml_backend_dev_type(dev)) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return 1;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return 7;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    case GGML_BACKEND_DEVICE_TYPE_IGPU: {
      ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
      const char* name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
      if (starts_with(name, "MTL") || starts_with(name, "Metal")) return 2;
      if (starts_with(name, "Vulkan")) return 3;
      if (starts_with(name, "CUDA")) return 4;
      if (starts_with(name, "ROCm")) return 5;
      if (starts_with(name, "SYCL")) return 6;
      return 8;
    }
    default: return 0;
  }
}

const char* kind_name(int32_t kind) {
  // Indexed by device_kind's numbers: a new kind needs an entry here and a wider range in the
  // check below.
  static const char* const names[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu"};
  return (kind >= 1 && kind <= 8) ? names[kind] : names[0];
}

// Compares handles without reading through `dev`, so a stale pointer that matches no registered
// device is turned down without being dereferenced.
bool is_registered(ggml_backend_dev_t dev) {
  if (dev == nullptr) return false;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
    if (ggml_backend_dev_get(i) == dev) return true;
  return false;
}

// Null covers both a throwing start and a plain failure reported by ggml. Only the throw is logged
// here, so a caller for whom the failure is final logs its own line.
ggml_backend_t init_device(ggml_backend_dev_t dev, const char* who) {
  const char* name = dev_name(dev);
  try {
    // Thrown inside the try block, so an injected fault takes the same path as a real one.
    if (const char* v = env::value("TRANSCRIBE_TEST_DEV_INIT_THROW");
        v != nullptr && (std::strcmp(v, "*") == 0 || std::strstr(name, v) != nullptr))
      throw std::runtime_error("TRANSCRIBE_TEST_DEV_INIT_THROW fault injection");
    return ggml_backend_dev_init(dev, nullptr);
  } catch (const std::exception& e) {
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN, "%s: device \"%s\" init threw: %s - skipping it", who, name, e.what());
  } catch (...) {
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", who,
               name);
  }
  return nullptr;
}

transcribe_status select_model_backend(uint32_t request, ggml_backend_dev_t device, const char* who,
                                       BackendSelection& out) {
  // Assigning an empty selection also frees whatever backends `out` still owned.
  out = BackendSelection{};
  out.request = request < 7 ? request : 0;
  if (request >= 7) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: invalid transcribe_backend_request value %d", who,
               static_cast<int>(request));
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }

  if (device != nullptr) {
    // This check comes first because the ones after it read the device's properties.
    if (!is_registered(device)) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: device handle is not registered with this runtime", who);
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: accelerator device %s cannot be a model primary", who,
                 dev_name(device));
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int32_t kind = device_kind(device);
    // Request 0 needs -1 and takes any device that got this far. Request 1 with a Vulkan device
    // needs 1 but finds 3, and is refused. No request maps to kind 6 or 8, so such devices can be
    // named only with request 0.
    const int32_t need = required_kind(request);
    if (need != -1 && kind != need) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: selected %s device does not match requested %s backend", who,
                 kind_name(kind), kind_name(need));
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    ggml_backend_t b = init_device(device, who);
    if (b == nullptr) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: failed to initialize selected device %s", who, dev_name(device));
      return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    log_printf(TRANSCRIBE_LOG_LEVEL_INFO, "%s: using selected %s device: %s", who, kind_name(kind), dev_name(device));
    if (kind == 2 && metal_lacks_simdgroup(device)) warn_slow_metal(device, who);
    out.primary = b;
    out.primary_kind = kind;
    // A CPU device is itself the last entry, so add_accel_and_cpu is not used: it would start a
    // second CPU backend. Accelerators join only for request 4 and go in ahead of it; request 0
    // with a named CPU device gets none.
    if (kind == 1) {
      if (request == 4) add_accel_backends(out, who);
      out.add(b);
      return TRANSCRIBE_STATUS_OK;
    }
    // Added before the rest so that it heads the list and is freed if the CPU backend fails to
    // start.
    out.add(b);
    return add_accel_and_cpu(out, who);
  }

  switch (request) {
    case 0: {
      int32_t kind = 0;
      // Finding no GPU is not an error here: primary stays null and add_accel_and_cpu makes the
      // CPU the primary.
      if (ggml_backend_t b = pick_device(8, who, kind)) {
        out.primary = b;
        out.primary_kind = kind;
        out.add(b);
      }
      return add_accel_and_cpu(out, who);
    }
    case 1:
    case 4: {
      // Started before the accelerators but added after them. Nothing is in `out` yet if it fails,
      // so a plain return is enough.
      ggml_backend_t cpu = init_cpu(who);
      if (cpu == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
      log_printf(TRANSCRIBE_LOG_LEVEL_INFO, "%s: using cpu backend (%s)", who, request == 1 ? "strict" : "with accel");
      out.primary = cpu;
      out.primary_kind = 1;
      if (request == 4) add_accel_backends(out, who);
      out.add(cpu);
      return TRANSCRIBE_STATUS_OK;
    }
    // Requests 2, 3, 5 and 6 name a GPU kind. There is no fallback to another primary, though
    // accelerators and the CPU still join the list behind it.
    default: {
      const int32_t want = required_kind(request);
      int32_t kind = 0;
      ggml_backend_t b = pick_device(want, who, kind);
      if (b == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: %s backend requested but not available", who, kind_name(want));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
      }
      out.primary = b;
      out.primary_kind = kind;
      out.add(b);
      return add_accel_and_cpu(out, who);
    }
  }
}

transcribe_status start_session_backends(const BackendSelection& model, const char* who, BackendSelection& out) {
  // `out` must not be the model's own selection: this call would empty the list about to be
  // walked.
  release_selection(out);
  out.request = model.request;
  for (ggml_backend_t b : model.backends) {
    ggml_backend_dev_t dev = b != nullptr ? ggml_backend_get_device(b) : nullptr;
    ggml_backend_t own = dev != nullptr ? init_device(dev, who) : nullptr;
    // One failed start drops the whole session selection, since a list with a gap would no longer
    // match the model's.
    if (own == nullptr) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: failed to start a session backend on %s", who,
                 dev != nullptr ? dev_name(dev) : "?");
      return fail(out, TRANSCRIBE_STATUS_BACKEND_ERROR);
    }
    out.add(own);
    // The primary is found by handle, so the session's primary sits at the same position in the
    // list as the model's.
    if (b == model.primary) {
      out.primary = own;
      out.primary_kind = model.primary_kind;
    }
  }
  return TRANSCRIBE_STATUS_OK;
}

ggml_backend_sched_t new_sched(const std::vector<ggml_backend_t>& backends, size_t graph_size, const char* who,
                               bool& out_of_memory) {
  // What the scheduler allocates for graph_size nodes: the split context (up to 30 inputs per
  // split, each with a copy), the node and leaf backend ids, and the hash tables.
  constexpr size_t kSplitInputs = 30;
  // For graph_size 1000 this is 1000 + 1000 * 30 * 2 = 61000: the graph's own nodes, plus 30
  // inputs and their copies for as many splits as there are nodes.
  const size_t nodes = graph_size + graph_size * kSplitInputs * 2;
  const size_t need = graph_size * kSplitInputs * 2 * sizeof(ggml_tensor) +
                      ggml_graph_overhead_custom(graph_size, false) + 4 * nodes * sizeof(int) +
                      2 * graph_size * (sizeof(int) + backends.size() * sizeof(ggml_tensor*));
  out_of_memory = false;
  // One block of the estimated total stands in for ggml's separate allocations. It is only tried
  // and given back, as ggml makes its own allocations afterwards.
  void* probe = std::malloc(need);
  if (probe == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: cannot allocate %zu bytes for a scheduler of %zu nodes", who, need,
               graph_size);
    out_of_memory = true;
    return nullptr;
  }
  std::free(probe);
  // ggml_backend_sched_new takes a non-const array and keeps its own copy of the handles, so this
  // local list may go when the function returns.
  auto list = backends;
  return ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), graph_size, false, true);
}

// Leaves `request` as it is, so a selection emptied by a failure still tells what was asked for.
// Clearing owners is what frees the backends.
void release_selection(BackendSelection& sel) {
  sel.backends.clear();
  sel.owners.clear();
  sel.primary = nullptr;
  sel.primary_kind = 0;
}

// Null returns before the guard, here and in the two functions below, so tearing down something
// that never started logs nothing, even with the test switch set.
void free_backend_guarded(ggml_backend_t backend) {
  if (backend == nullptr) return;
  guarded("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void free_buffer_guarded(ggml_backend_buffer_t buffer) {
  if (buffer == nullptr) return;
  guarded("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void free_sched_guarded(ggml_backend_sched_t sched) {
  if (sched == nullptr) return;
  guarded("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
}

namespace {

// These operations only relabel existing memory or mark leaves, so they compute nothing.
bool is_view(const ggml_tensor* t) {
  switch (t->op) {
    case GGML_OP_NONE:
    case GGML_OP_RESHAPE:
    case GGML_OP_TRANSPOSE:
    case GGML_OP_VIEW:
    case GGML_OP_PERMUTE:
      return true;
    default:
      return false;
  }
}

struct CustomOp {
  ggml_custom_op_t fun;
  CustomWork work;
};

// A function-local static exists from its first use, so registrations made while the library loads
// work in whatever order files are initialised. No lock guards it: registration must be over
// before graphs are computed.
std::vector<CustomOp>& custom_ops() {
  static std::vector<CustomOp> ops;
  return ops;
}

double custom_work(const ggml_tensor* t, double out) {
  // ggml keeps a custom node's function first in its parameters.
  ggml_custom_op_t fun = nullptr;
  std::memcpy(&fun, t->op_params, sizeof fun);
  // The first match wins, so registering the same function again has no effect. A function never
  // registered counts as one operation per output element.
  for (const CustomOp& op : custom_ops())
    if (op.fun == fun) return op.work(t);
  return out;
}

}  // namespace

// The constant result lets a call serve as the initializer of a static variable, which runs it at
// load time.
bool set_custom_work(ggml_custom_op_t fun, CustomWork work) {
  custom_ops().push_back({fun, work});
  return true;
}

double node_work(const ggml_tensor* t) {
  if (t == nullptr || is_view(t)) return 0;
  const double out = static_cast<double>(ggml_nelements(t));
  const ggml_tensor* a = t->src[0];
  const ggml_tensor* b = t->src[1];
  switch (t->op) {
    // For a matrix product each output element is a dot product over a's first dimension. With a
    // of [512, 256] and b of [512, 100] the output has 25600 elements, giving 25600 * 512 =
    // 13107200.
    case GGML_OP_MUL_MAT:
    case GGML_OP_MUL_MAT_ID:
    case GGML_OP_OUT_PROD:
      return out * static_cast<double>(a != nullptr ? a->ne[0] : 1);
    case GGML_OP_FLASH_ATTN_EXT:  // q·k and the weighted sum of v over every key
      // b is the key tensor and ne[1] its number of keys. An output of 51200 elements over 200
      // keys gives 2 * 51200 * 200 = 20480000.
      return 2.0 * out * static_cast<double>(b != nullptr ? b->ne[1] : 1);
    case GGML_OP_CONV_2D:     // kernel [KW, KH, C_in, C_out]
    case GGML_OP_CONV_2D_DW:  // kernel [KW, KH, 1, C]
      // Dividing by the last kernel dimension leaves the multiply-adds per output element: a [3,
      // 3, 16, 32] kernel has 4608 elements, and 4608 / 32 = 144. The max keeps a zero dimension
      // from dividing by zero.
      return out * static_cast<double>(a != nullptr ? ggml_nelements(a) / std::max<int64_t>(1, a->ne[3]) : 1);
    case GGML_OP_CUSTOM:
      return custom_work(t, out);
    default:
      return out;
  }
}

double graph_work(const ggml_cgraph* graph) {
  if (graph == nullptr) return 0;
  auto* g = const_cast<ggml_cgraph*>(graph);  // ggml's accessors take no const
  double total = 0;
  for (int i = 0; i < ggml_graph_n_nodes(g); ++i) total += node_work(ggml_graph_node(g, i));
  return total;
}

double work_per_node(const ggml_cgraph* graph) {
  if (graph == nullptr) return 0;
  auto* g = const_cast<ggml_cgraph*>(graph);  // ggml's accessors take no const
  int n = 0;
  double total = 0;
  for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
    const ggml_tensor* t = ggml_graph_node(g, i);
    // Counting views would pull the mean down. For a reshape and two nodes of 100000 and 20000 the
    // mean is 60000, not 40000.
    if (is_view(t)) continue;  // no work and no barrier
    ++n;
    total += node_work(t);
  }
  return n > 0 ? total / n : 0;
}

int32_t threads_for_work(double per_node, int32_t cap) {
  // Each node ends at a barrier every thread waits at: a thread pays its way only
  // when its share of an average node clearly outlasts that wait.
  constexpr double kWorkPerThread = 65536;
  // A mean of 200000 gives floor(3.05) = 3 threads; 60000 gives 0, raised to 1. A cap below 1 is
  // taken as 1, as std::clamp needs its low bound not above its high one. Clamping as a double,
  // before the cast, keeps a huge mean from overflowing int32_t.
  const double wanted = std::floor(per_node / kWorkPerThread);
  return static_cast<int32_t>(std::clamp(wanted, 1.0, static_cast<double>(std::max(1, cap))));
}

int32_t graph_threads(const ggml_cgraph* graph, int32_t n) {
  // The fit can only lower this cap. A null graph has no work to measure and gets the cap itself.
  const int32_t cap = n >= 1 ? std::min(n, usable_cores()) : usable_cores();
  return graph == nullptr ? cap : threads_for_work(work_per_node(graph), cap);
}

int32_t set_sched_threads(ggml_backend_sched_t sched, int32_t n) {
  // Threads beyond the cores we may use only wait on each other.
  n = n < 1 ? std::min(usable_cores(), 8) : std::min(n, usable_cores());
  // Without a scheduler the call only works out the count. With 16 usable cores, n = 0 gives 8, 12
  // gives 12 and 40 gives 16.
  if (sched == nullptr) return n;
  const int count = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < count; ++i) {
    ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t dev = b != nullptr ? ggml_backend_get_device(b) : nullptr;
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) continue;
    // The setter is looked up by name in each backend's registry, so no backend is linked to
    // directly. One that offers no such function is left alone.
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn != nullptr) fn(b, n);
  }
  return n;
}

ggml_status sched_compute(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t n, ThreadChoice& choice) {
  const int32_t cap = n >= 1 ? std::min(n, usable_cores()) : usable_cores();
  // pick comes before the three reads that follow, which ask what to measure in this same compute.
  const int32_t picked = choice.pick(graph, cap, graph_threads(graph, n));
  const int32_t trial = choice.trial_count();
  const ThreadChoice::Cut cut = choice.cut();
  const bool share = choice.times_share();
  // Splitting the compute for timing takes both a wish from `choice` and can_trial's consent;
  // otherwise the graph is computed in one go.
  const bool parts = (trial > 0 || cut.to > 0 || share) && can_trial(sched, graph);
  // Must come before the compute below; the backends are given this count, not the caller's n.
  set_sched_threads(sched, picked);
  TrialTimes times;
  // Both start at 0 and only some of the branches below pass them on, so a value above 0 tells
  // that it was measured.
  double cut_us = 0;
  double share_us = 0;
  const int64_t t0 = ggml_time_us();
  // The count in use's first share is timed as a probe's, never cut: its limit is none.
  const ggml_status st = !parts      ? ggml_backend_sched_graph_compute(sched, graph)
                         : trial > 0 ? compute_in_trial(sched, graph, picked, trial, times)
                         : cut.to > 0
                             ? compute_probe(sched, graph, cut.to, cut.limit_us, cut_us, cut.at_share_end)
                             : compute_probe(sched, graph, picked, HUGE_VAL, cut_us, true, &share_us);
  // A failed compute records nothing, so its time cannot sway later picks.
  if (st != GGML_STATUS_SUCCESS) return st;
  const int64_t took_us = ggml_time_us() - t0;
  // A successful compute makes exactly one record: both times of a trial, the cut time with the
  // total, or the total alone with share_us, which is 0 unless the share was timed.
  if (times.timed)
    choice.record_trial(times.picked_us, times.trial_us);
  else if (cut_us > 0)
    choice.record_cut(cut_us, static_cast<double>(took_us));
  else
    choice.record(took_us, share_us);
  return st;
}

transcribe_status compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, int32_t n, ThreadChoice& choice,
                                const char* fail_line, int64_t& us) {
  const int64_t t0 = ggml_time_us();
  if (const ggml_status r = sched_compute(sched, graph, n, choice); r != GGML_STATUS_SUCCESS) {
    if (fail_line != nullptr) log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, fail_line, static_cast<int>(r));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Set only on success; after a failure `us` keeps its old value. The time spans all of
  // sched_compute, including picking the count and setting the threads.
  us = ggml_time_us() - t0;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::backend
