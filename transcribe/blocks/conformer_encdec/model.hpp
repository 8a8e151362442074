// The prompt-driven FastConformer encoder-decoder families (Cohere ASR,
// Canary, and Canary-Qwen's encoder): the model and session they share, the
// loader pieces, and the run pipeline that each drives with its own prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/cross_decoder.hpp"
#include "blocks/encdec.hpp"
#include "blocks/fastconformer/hparams.hpp"
#include "blocks/fastconformer/weights.hpp"
#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "core/thread_pool.hpp"
#include "frontend/mel.hpp"
#include "frontend/mel_keys.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "tokenizer/tokenizer.hpp"
#include "transcribe.h"

namespace transcribe::conformer_encdec {

// The lines the two families word differently. Each is a printf format of
// what follows the family's name (Family::who, which say() puts first); the
// arguments a line takes are named beside it, and a line may leave trailing
// ones unused. Null: nothing is logged.
struct Wording {
  const char* no_frontend;
  const char* encoder_ctx;
  const char* encoder_compute;  // status
  const char* kv_alloc;         // n_ctx, frames, width, layers
  const char* cross_ctx;
  const char* cross_alloc;
  const char* prompt_ctx;
  const char* prompt_alloc;
  const char* truncated;   // tokens, n_ctx
  const char* cache_full;  // position
  const char* step_ctx;
  const char* view_full;   // view rows, position
  const char* step_compute;  // status, position
  const char* batch_kv_alloc;  // n_ctx, frames, width, layers, batch
  const char* batch_cross_ctx;
  const char* batch_cross_alloc;
  const char* encode_ctx;
};

// What the two families do differently around the shared pipeline.
struct Family {
  const char* who = "";
  int32_t mid_block_offset = -1;  // the middle block dumped is n_layers / 2 + this
  bool dw_direct_everywhere = false;  // else only on Vulkan and CUDA devices
  bool front_dw_follows = true;       // the subsampling's depthwise kernel follows the blocks' choice
  bool drop_control_tokens = false;   // the full text leaves control tokens out unless asked to keep them
  const Wording* say = nullptr;
  // The encoder state before and after the projection to the decoder's
  // width: node names and dump names (without a projection both are the
  // projected ones).
  const char* native_node = "";
  const char* native_dump = "";
  const char* out_node = "";
  const char* out_dump = "";
  // Dump stages of the first, middle and last encoder block; a "%d" takes the block's index.
  const char* block_stages[3] = {"encoder.block0.out", "encoder.block_mid.out", "encoder.block_last.out"};
  const char* mel_stage = "encoder.mel";
};

// Logs one of family f's lines at `level`, after its name; a null line logs nothing.
void say(int32_t level, const Family& f, const char* line, ...);

// The front-end keys both families read.
using FrontendParams = MelKeys;

class EncDecModel : public transcribe_model {
 public:
  EncDecModel() = default;
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  const Family* family = nullptr;
  Tokenizer tokenizer_;
  fastconformer::HParams encoder;  // the encoder's geometry, as the shared tables read it
  fastconformer::Weights encoder_weights;
  ggml_tensor* proj_w = nullptr;  // encoder width to decoder width; null: none
  ggml_tensor* proj_b = nullptr;
  cross_decoder::Decoder decoder;
  int32_t max_positions = 0;  // decoder position table rows
  int32_t eos_id = -1;
  ContextPtr weights_ctx;
  backend::BackendSelection selection;
  BufferPtr weights_buffer;
  ContextPtr bn_ctx;
  BufferPtr bn_buffer;
  ContextPtr pw_ctx;
  BufferPtr pw_buffer;
  std::optional<MelFrontend> frontend;
};

struct EncDecSession : transcribe_session {
  encdec::GraphCtx graph;  // the compute context, replaced before every graph
  backend::ThreadPool threads;
  int32_t max_threads = 0;
  backend::BackendSelection backends;  // this session's own instances of the model's devices
  SchedPtr sched;
  ggml_tensor* encoder_out = nullptr;
  cross_decoder::KvCache kv;
  std::vector<float> mel, pos_table, inv_freq, encoder_host;
  bool encoder_flash = true;
  bool decoder_flash = true;
  int64_t audio_ms = 0;  // the length of the audio encode() took last
  // Test seams: the step-graph and batched paths of GPU backends, on any backend.
  bool force_step_graph = false;
  bool force_batched = false;
};

// Loader pieces both families use.
transcribe_status read_frontend(const gguf_context* ctx, const char* who, FrontendParams& fe);
// The checks both families make of the front-end keys, with `who` in each line.
transcribe_status check_frontend(const FrontendParams& fe, const char* who, bool long_window_message);
transcribe_status build_frontend(EncDecModel& m, const ModelFile& file, const FrontendParams& fe, const char* who);
// Binds the encoder tables (every bias required) and sizes them by the keys.
void fill_encoder_geometry(fastconformer::HParams& enc, int32_t n_layers, int32_t d_model, int32_t n_heads,
                           int32_t d_ff, int32_t conv_kernel, int32_t factor, int32_t channels, int32_t pos_max,
                           const FrontendParams& fe);
// Opens the tensors, binds them with `bind`, selects the backend, loads the
// data, folds batch norms and promotes pointwise kernels.
transcribe_status load_weights(EncDecModel& m, const ModelFile& file, const transcribe_model_load_params* params,
                               transcribe_status (*bind)(EncDecModel& m));
transcribe_status session_init_for(const ArchOps& arch, transcribe_model* model, const transcribe_session_params* params,
                                   transcribe_session** out);
int64_t compute_max_audio_ms(int32_t pos_emb_max_len, int32_t factor, int32_t hop, int32_t sample_rate);
int32_t encoder_frames(int32_t n_mel_frames, int32_t factor);

// F32 copies of F16 pointwise kernels on a CPU primary.
transcribe_status promote_pointwise(EncDecModel& m);

// The run pipeline.
transcribe_status ensure_sched(EncDecSession& s, const EncDecModel& m);
// Features, length check and encoder pass; the output lands in encoder_host.
// `batch_index` >= 0 takes the batch wording and writes no dumps.
transcribe_status encode(EncDecSession& s, const EncDecModel& m, const float* pcm, int32_t n_samples,
                         int32_t batch_index, int32_t& T);
// Drops the trailing frame a zero-padded centred front end adds past
// n_samples / hop, which its normalisation skipped: the models encode the
// valid frames only. With reflect padding every frame is kept. Returns the
// frames kept.
int32_t keep_valid_frames(const MelFrontend& fe, std::vector<float>& mel, int32_t n_mels, int32_t n_frames,
                          int32_t n_samples);
// The encoder pass over features already computed (mel-major, n_frames each).
transcribe_status encode_features(EncDecSession& s, const EncDecModel& m, const std::vector<float>& mel,
                                  int32_t n_frames, int32_t batch_index, int32_t& T);
// The decoder context a run may use: the model's table, or the session's smaller n_ctx.
int32_t session_context(const EncDecSession& s, const EncDecModel& m);
// 1 (after a line) when the session's context cannot hold the prompt.
transcribe_status check_prompt_fits(const EncDecSession& s, const EncDecModel& m, size_t n_prompt);
// Cache, cross keys and values, prefill and greedy decoding after encode().
transcribe_status decode(EncDecSession& s, const EncDecModel& m, const std::vector<int32_t>& prompt, int32_t T,
                         bool keep_special);
// The session's text result from a token list: one segment over the audio's `audio_ms`.
void finish(transcribe_session& s, const EncDecModel& m, const std::vector<int32_t>& tokens, bool keep_special,
            int64_t audio_ms, UtteranceResult* out);
// The length of n samples at the model's rate, in milliseconds.
int64_t audio_ms(const EncDecModel& m, int64_t n_samples);
// The batch entry of a model with one prompt for every utterance, which
// prompt(m, params, out) builds; the model's single run serves the
// one-at-a-time path.
using BatchPrompt = transcribe_status (*)(const EncDecModel& m, const transcribe_run_params* params,
                                          std::vector<int32_t>& out);
transcribe_status run_batch_with(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                                 int32_t n, const transcribe_run_params* params, BatchPrompt prompt, bool keep_special);

inline bool per_token_kind(int32_t kind) { return kind == 0 || kind == 1 || kind == 7; }
inline ggml_type cache_type(int32_t kv_type) { return kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }
inline int32_t encoder_precision(int32_t kv_type) { return kv_type == 1 ? 0 : kv_type == 2 ? 1 : 43; }

}  // namespace transcribe::conformer_encdec
