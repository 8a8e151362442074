/*
 * Runs the transducer's predictor and joint network one step at a time as small ggml graphs on a
 * CPU backend of their own. GraphSteps::init starts the backend, builds both graphs once and
 * projects the whole encoder output into the joint's space; it must succeed before any step. After
 * that, predictor turns a token and an LSTM state into a new state, and joint combines its top
 * layer with one projected frame into logits. Both reuse their graph's tensors and the host
 * buffers on each call, so one GraphSteps can't serve two threads at once.
 */
#include "parakeet/decoder_graphs.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "core/backend.hpp"
#include "core/log.hpp"
#include "kernels/matvec.hpp"

namespace transcribe::parakeet {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

using SetThreads = void (*)(ggml_backend_t, int);
using NewPool = ggml_threadpool_t (*)(ggml_threadpool_params*);
using FreePool = void (*)(ggml_threadpool_t);
using SetPool = void (*)(ggml_backend_t, ggml_threadpool_t);

// Marking the tensor as an input tells ggml that its data comes from outside the graph; the caller
// writes it before each compute.
ggml_tensor* named_input(ggml_context* ctx, int64_t n, const std::string& name) {
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
  ggml_set_name(t, name.c_str());
  ggml_set_input(t);
  return t;
}

ggml_tensor* named(ggml_tensor* t, const std::string& name) {
  ggml_set_name(t, name.c_str());
  return t;
}

// The four gate blocks in the order input, forget, cell, output.
ggml_tensor* gate(ggml_context* ctx, ggml_tensor* gates, int64_t H, int k) {
  // The offset is in bytes: with H = 640, block 2 starts at 1280 floats, which is byte 5120. The
  // view shares the memory of gates, so nothing is copied.
  return ggml_view_1d(ctx, gates, H, static_cast<size_t>(k * H) * sizeof(float));
}

// The steady clock does not jump when the system time is set, so differences stay meaningful; a
// single value means nothing by itself.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool StepBackend::start(int32_t n_threads) {
  // A count below 1 means choose here: the usable cores, but at most 8, so 16 cores give 8 threads
  // and 4 cores give 4.
  const int32_t n = n_threads >= 1 ? n_threads : std::min(8, usable_cores());
  backend.reset(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
  if (backend == nullptr) return false;
  // The CPU backend's own functions are looked up by name at run time, so this code needs no link
  // to them. A name that isn't found gives null, and that setting is left out.
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(backend.get()));
  if (auto set = reinterpret_cast<SetThreads>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads")))
    set(backend.get(), n);
  auto new_pool = reinterpret_cast<NewPool>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
  auto set_pool = reinterpret_cast<SetPool>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_cpu_set_threadpool"));
  auto free_pool = reinterpret_cast<FreePool>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
  // A lone thread needs no pool. The freeing function is required up front too, since a pool made
  // without it could not be released.
  if (n >= 2 && new_pool != nullptr && set_pool != nullptr && free_pool != nullptr) {
    // ggml's default polling: a pass's host work between two graphs is a few
    // microseconds, shorter than waking sleeping workers.
    ggml_threadpool_params params = ggml_threadpool_params_default(n);
    pool.pool = new_pool(&params);
    // Failing to create a pool is no error: the backend then computes without one, and start still
    // succeeds.
    if (pool.pool != nullptr) {
      pool.free_pool = free_pool;
      set_pool(backend.get(), pool.pool);
    }
  }
  return true;
}

// Lays out one time step of the stacked LSTM, with the states as inputs and outputs, so the caller
// carries them from step to step. The tensor lists are appended to, so pg must be empty on entry.
bool build_predictor_graph(PredictorGraph& pg, const PredictorWeights& p, ggml_backend_t backend) {
  const int64_t H = p.H, L = static_cast<int64_t>(p.layers.size());
  if (backend == nullptr || !p.ready || H < 1 || L < 1) return false;
  // The last argument keeps tensor data out of this context: it holds only headers and the graph,
  // here room for 32 tensors per layer plus 16, so 80 for two layers. The data memory comes from
  // the backend at the end, once all tensors exist.
  ggml_init_params params{ggml_graph_overhead() + static_cast<size_t>(32 * L + 16) * ggml_tensor_overhead(), nullptr,
                          true};
  pg.ctx.reset(ggml_init(params));
  if (pg.ctx == nullptr) return false;
  ggml_context* ctx = pg.ctx.get();
  pg.x = named_input(ctx, H, "dec.pred.x");
  ggml_tensor* x = pg.x;
  for (int64_t l = 0; l < L; ++l) {
    const LstmLayer& w = p.layers[static_cast<size_t>(l)];
    const std::string at = "dec.pred." + std::to_string(l) + ".";
    ggml_tensor* h = named_input(ctx, H, at + "h_in");
    ggml_tensor* c = named_input(ctx, H, at + "c_in");
    // Both products give all four gates at once, 4H values. The bias goes with the input product
    // only, so it is added once.
    ggml_tensor* gates = named(ggml_add(ctx, graph::step_linear(ctx, w.wx, w.bias, x),
                                        graph::step_linear(ctx, w.wh, nullptr, h)),
                               at + "gates");
    ggml_tensor* i = ggml_sigmoid(ctx, gate(ctx, gates, H, 0));
    ggml_tensor* f = ggml_sigmoid(ctx, gate(ctx, gates, H, 1));
    ggml_tensor* g = ggml_tanh(ctx, gate(ctx, gates, H, 2));
    ggml_tensor* o = ggml_sigmoid(ctx, gate(ctx, gates, H, 3));
    // The forget gate scales the old cell and the input gate the new candidate: f = 0.5, c = 2, i
    // = 1, g = 0.5 gives 0.5 * 2 + 1 * 0.5 = 1.5.
    ggml_tensor* c2 = named(ggml_add(ctx, ggml_mul(ctx, f, c), ggml_mul(ctx, i, g)), at + "c_out");
    ggml_tensor* h2 = named(ggml_mul(ctx, o, ggml_tanh(ctx, c2)), at + "h_out");
    ggml_set_output(c2);
    ggml_set_output(h2);
    pg.h_in.push_back(h);
    pg.c_in.push_back(c);
    pg.h_out.push_back(h2);
    pg.c_out.push_back(c2);
    // The new hidden state of this layer is the input of the next one within the same step.
    x = h2;
  }
  pg.graph = ggml_new_graph(ctx);
  for (int64_t l = 0; l < L; ++l) {
    // Every state is named as a result, since all of them are read back; ggml skips the nodes that
    // are already in the graph.
    ggml_build_forward_expand(pg.graph, pg.h_out[static_cast<size_t>(l)]);
    ggml_build_forward_expand(pg.graph, pg.c_out[static_cast<size_t>(l)]);
  }
  pg.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend));
  return pg.buffer != nullptr;
}

// Takes a frame that project_encoder has already brought to J values, so a step only projects the
// predictor's output, adds the two and applies the output layer.
bool build_joint_graph(JointGraph& jg, const JointWeights& j, ggml_backend_t backend) {
  if (backend == nullptr || !j.ready || j.pred_w == nullptr || j.out_w == nullptr) return false;
  ggml_init_params params{ggml_graph_overhead() + 16 * ggml_tensor_overhead(), nullptr, true};
  jg.ctx.reset(ggml_init(params));
  if (jg.ctx == nullptr) return false;
  ggml_context* ctx = jg.ctx.get();
  jg.g = named_input(ctx, j.H, "dec.joint.g");
  jg.f = named_input(ctx, j.J, "dec.joint.f");
  ggml_tensor* z = named(ggml_add(ctx, jg.f, graph::step_linear(ctx, j.pred_w, j.pred_b, jg.g)), "dec.joint.z");
  // Any name other than relu and sigmoid ends up as tanh, without an error.
  ggml_tensor* a = j.activation == "relu"      ? ggml_relu(ctx, z)
                   : j.activation == "sigmoid" ? ggml_sigmoid(ctx, z)
                                               : ggml_tanh(ctx, z);
  // These are raw scores, with no soft-max applied.
  jg.logits = named(graph::step_linear(ctx, j.out_w, j.out_b, a), "dec.joint.logits");
  ggml_set_output(jg.logits);
  jg.graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(jg.graph, jg.logits);
  jg.buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, backend));
  return jg.buffer != nullptr;
}

// Projects all T frames in one product, so no step has to repeat it. enc must hold T * D floats.
// The graph lives only for this call, and out is left as it was on failure.
bool project_encoder(const JointWeights& j, ggml_backend_t backend, const float* enc, int32_t T, int32_t D,
                     std::vector<float>& out) {
  if (backend == nullptr || j.enc_w == nullptr || j.enc_b == nullptr) return false;
  ggml_init_params params{ggml_graph_overhead() + 6 * ggml_tensor_overhead(), nullptr, true};
  ContextPtr owned(ggml_init(params));
  if (owned == nullptr) return false;
  ggml_context* ctx = owned.get();
  ggml_tensor* e = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T);
  ggml_set_name(e, "dec.enc_proj.in");
  ggml_set_input(e);
  ggml_tensor* y = named(ggml_add(ctx, ggml_mul_mat(ctx, j.enc_w, e), j.enc_b), "dec.enc_proj");
  ggml_set_output(y);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, y);
  // Declared after the context, so it is destroyed first, while the tensors that point into it
  // still exist.
  BufferPtr buf(ggml_backend_alloc_ctx_tensors(ctx, backend));
  bool ok = buf != nullptr;
  if (ok) {
    ggml_backend_tensor_set(e, enc, 0, ggml_nbytes(e));
    ok = ggml_backend_graph_compute(backend, gf) == GGML_STATUS_SUCCESS;
  }
  if (ok) {
    out.resize(static_cast<size_t>(T) * static_cast<size_t>(j.J));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  }
  return ok;
}

// Keeps the address of d, not a copy, so the decoder must outlive this object. proj_ms is written
// only on success.
transcribe_status GraphSteps::init(const Decoder& d, int32_t n_threads, const float* enc, int32_t T, int32_t D,
                                   const char* tag, double& proj_ms) {
  d_ = &d;
  // The order matters: start creates the backend on which both graphs then allocate their tensors,
  // and the first failure skips the rest.
  if (!be_.start(n_threads) || !build_predictor_graph(pred_, d.pred, be_.backend.get()) ||
      !build_joint_graph(joint_, d.joint, be_.backend.get())) {
    log_printf(kErr, "parakeet decoder: ggml decode graph build failed");
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  const double start = now_ms();
  if (!project_encoder(d.joint, be_.backend.get(), enc, T, D, proj_)) {
    log_printf(kErr, "parakeet decoder%s: enc_proj graph failed", tag);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  proj_ms = now_ms() - start;
  row_.assign(static_cast<size_t>(d.pred.H), 0.0f);
  logits_.resize(static_cast<size_t>(d.joint.N));
  return TRANSCRIBE_STATUS_OK;
}

// Uploads the whole input state before the compute and writes out only after it succeeds, so in
// and out may be the same object and a failure leaves out unchanged. The vectors in out must
// already hold H floats per layer. The returned pointer leads into the top layer of out and lasts
// as long as that vector's storage.
const float* GraphSteps::predictor(int32_t token, const LstmState& in, LstmState& out) {
  const PredictorWeights& p = d_->pred;
  const size_t H = static_cast<size_t>(p.H), bytes = H * sizeof(float);
  embed_row(p, token, row_.data());
  ggml_backend_tensor_set(pred_.x, row_.data(), 0, bytes);
  for (size_t l = 0; l < pred_.h_in.size(); ++l) {
    ggml_backend_tensor_set(pred_.h_in[l], in.h[l].data(), 0, bytes);
    ggml_backend_tensor_set(pred_.c_in[l], in.c[l].data(), 0, bytes);
  }
  if (ggml_backend_graph_compute(be_.backend.get(), pred_.graph) != GGML_STATUS_SUCCESS) return nullptr;
  for (size_t l = 0; l < pred_.h_out.size(); ++l) {
    ggml_backend_tensor_get(pred_.h_out[l], out.h[l].data(), 0, bytes);
    ggml_backend_tensor_get(pred_.c_out[l], out.c[l].data(), 0, bytes);
  }
  return out.h.back().data();
}

// Scores frame t of the encoder output given to init, so t must lie in 0 to T - 1; g must hold H
// floats. The result points to a buffer that the next call overwrites, and null means the compute
// failed.
float* GraphSteps::joint(int32_t t, const float* g) {
  const JointWeights& j = d_->joint;
  // Frame t is row t of the projection: with J = 640, frame 3 starts at float 1920.
  ggml_backend_tensor_set(joint_.f, proj_.data() + static_cast<size_t>(t) * j.J, 0, j.J * sizeof(float));
  ggml_backend_tensor_set(joint_.g, g, 0, j.H * sizeof(float));
  if (ggml_backend_graph_compute(be_.backend.get(), joint_.graph) != GGML_STATUS_SUCCESS) return nullptr;
  ggml_backend_tensor_get(joint_.logits, logits_.data(), 0, logits_.size() * sizeof(float));
  return logits_.data();
}

}  // namespace transcribe::parakeet
