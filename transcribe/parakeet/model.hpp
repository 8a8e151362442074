// The Parakeet model and session, and the family's loader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "blocks/diariser/diariser.hpp"
#include "blocks/diariser/stream.hpp"
#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "core/thread_pool.hpp"
#include "frontend/mel.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "parakeet/decoder.hpp"
#include "parakeet/hparams.hpp"
#include "parakeet/weights.hpp"
#include "tokenizer/tokenizer.hpp"

namespace transcribe::parakeet {

// Owns what loading produces and what sessions read afterwards. Members are destroyed in reverse
// order, so a buffer goes before the context it serves, and the buffers go before the backend
// selection they were allocated from. Keep that in mind when moving a field.
class ParakeetModel : public transcribe_model {
 public:
  ParakeetModel();
  ~ParakeetModel() override;
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  Tokenizer tokenizer_;
  ParakeetHParams hparams;
  ParakeetWeights weights;
  // Holds the tensors that weights points at, and those of an embedded diariser too.
  ContextPtr weights_ctx;
  backend::BackendSelection selection;
  BufferPtr weights_buffer;
  // Scale and shift tensors made by fold_conv_batch_norm; the blocks refer to them.
  ContextPtr bn_ctx;
  BufferPtr bn_buffer;
  ContextPtr pw_ctx;
  BufferPtr pw_buffer;
  // Empty until the hyper-parameters are read, as its configuration is derived from them.
  std::optional<MelFrontend> frontend;
  Decoder decoder;
  std::unique_ptr<diariser::Network> diariser;  // a file that embeds one
  ContextPtr diar_bn_ctx;
  BufferPtr diar_bn_buffer;
  // Present only when diariser is set; run_multitalker requires both.
  std::optional<MelFrontend> diar_frontend;
};

// Working state of one caller. The scheduler is declared after the backends it runs on and is
// therefore released before them.
struct ParakeetSession : transcribe_session {
  ComputeContext compute_ctx;
  backend::ThreadPool threads;
  int32_t max_threads = 0;
  backend::BackendSelection backends;  // this session's own instances of the model's devices
  SchedPtr sched;
  ggml_tensor* enc_out = nullptr;
  std::vector<float> mel;
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  std::vector<float> enc_host;
  // Tokens of the current decode, waiting for build_results. A multi-talker run swaps this list
  // per speaker.
  std::vector<DecodedToken> decoded;
  diariser::StreamState diar_state;
  std::vector<float> stream_pcm;
  transcribe_run_params stream_run_params{};
  // Cache-aware streaming: per-layer caches on the primary backend.
  ContextPtr cache_ctx;
  BufferPtr cache_buffer;
  // One list per kind of cache, with tensors that belong to cache_ctx. They have to be swapped
  // together with the context and the buffer.
  std::vector<ggml_tensor*> cache_last_channel, cache_last_time, cache_last_k, cache_last_v;
  ContextPtr pos_proj_ctx;
  BufferPtr pos_proj_buffer;
  std::vector<ggml_tensor*> pos_proj;
  int32_t pos_proj_len = -1;
  int32_t attn_cache_len = 0;
  int64_t consumed_frames = 0;
  int64_t dropped_samples = 0;
  int32_t stream_att_right = 0;
  int32_t stream_att_left = 0;
  int32_t chunk_frames[2] = {0, 0};
  int32_t total_frames[2] = {0, 0};
  int32_t drop_frames[2] = {0, 0};
  bool first_chunk = true;
  int32_t chunk_index = 0;
  // Travels with the caches when speakers are swapped, so it describes the set that is in place
  // now.
  bool caches_ready = false;
  LstmState stream_lstm;
  int32_t stream_last_token = -1;
  // Grows by the encoder frames a chunk emits; the multi-talker run takes the difference to count
  // them.
  int64_t stream_frame_offset = 0;
  // Buffered streaming: the window over stream_pcm.
  int32_t win_frames[3] = {0, 0, 0};
  int32_t win_samples[3] = {0, 0, 0};
  int64_t win_end = 0;
  int64_t cur_left = 0, cur_center = 0, cur_right = 0;
  bool first_window_done = false;
  int32_t window_index = 0;
  bool stream_buffered = false;
};

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
// Prepares the decoder state for a new stream. The multi-talker run calls it once per speaker,
// after init_caches.
void reset_decoder_state(ParakeetSession& s, const ParakeetModel& m);

// Folds each block's batch norm into a scale and a shift on the CPU backend; 8 on failure.
transcribe_status fold_conv_batch_norm(ParakeetModel& m);
transcribe_status promote_pointwise_weights(ParakeetModel& m);

}  // namespace transcribe::parakeet
