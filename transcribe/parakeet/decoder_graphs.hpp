// The predictor and the joint as small ggml graphs on a CPU backend that one
// search creates with its own threads: built once, recomputed every pass, a
// pass moving only a few vectors between host and backend.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ggml_owner.hpp"
#include "core/thread_pool.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "parakeet/decoder.hpp"
#include "parakeet/decoder_steps.hpp"
#include "transcribe.h"

namespace transcribe::parakeet {

// A CPU backend of n threads (n < 1: the smaller of 8 and the usable cores)
// and, for two or more, a thread pool whose workers poll between the passes.
struct StepBackend {
  backend::ThreadPool pool;  // goes after the backend that uses it
  BackendPtr backend;
  bool start(int32_t n_threads);
};

struct PredictorGraph {
  ContextPtr ctx;
  BufferPtr buffer;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* x = nullptr;
  std::vector<ggml_tensor*> h_in, c_in, h_out, c_out;
};

struct JointGraph {
  ContextPtr ctx;
  BufferPtr buffer;
  ggml_cgraph* graph = nullptr;
  ggml_tensor *g = nullptr, *f = nullptr, *logits = nullptr;
};

bool build_predictor_graph(PredictorGraph& pg, const PredictorWeights& p, ggml_backend_t backend);
bool build_joint_graph(JointGraph& jg, const JointWeights& j, ggml_backend_t backend);

// We·E + be for all T frames in one product: J values per frame, frame after frame.
bool project_encoder(const JointWeights& j, ggml_backend_t backend, const float* enc, int32_t T, int32_t D,
                     std::vector<float>& out);

// The steps of one search on its own backend.
class GraphSteps : public StepRunner {
 public:
  // 8 when the backend, a graph or the projection fails.
  transcribe_status init(const Decoder& d, int32_t n_threads, const float* enc, int32_t T, int32_t D,
                         const char* tag, double& proj_ms);
  const float* predictor(int32_t token, const LstmState& in, LstmState& out) override;
  float* joint(int32_t t, const float* g) override;

 private:
  const Decoder* d_ = nullptr;
  StepBackend be_;
  PredictorGraph pred_;
  JointGraph joint_;
  std::vector<float> proj_, row_, logits_;  // row_: the predictor's input
};

}  // namespace transcribe::parakeet
