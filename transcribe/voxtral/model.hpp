// Voxtral: a Whisper-style audio encoder over 30-second windows, a projector
// merging groups of frames into the decoder's width, and a causal language
// model prompted between "[INST]" and "[/INST]" to transcribe or translate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blocks/audio_lm/records.hpp"
#include "blocks/causal_lm.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph_family.hpp"
#include "blocks/whisper_encoder/types.hpp"
#include "core/backend.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "frontend/mel.hpp"
#include "frontend/mel_keys.hpp"
#include "tokenizer/tokenizer.hpp"

namespace transcribe::voxtral {

// Filled by read_hparams and the tokenizer step of the load, then only read. The zero defaults of
// the sizes fail the positivity checks there, so a size that was never set cannot pass unnoticed.
struct VoxtralHParams : MelKeys {
  // enc_max_source_positions counts encoder frames per window, which is half the mel frames: 1500
  // for 3000.
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0,
          enc_num_mel_bins = 0, enc_max_source_positions = 0;
  std::string enc_activation;
  // proj_input_dim must equal enc_d_model * proj_downsample, since that many values are joined
  // into one projector input.
  int32_t proj_downsample = 0, proj_input_dim = 0;
  std::string proj_activation;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0,
          dec_head_dim = 0;
  std::string dec_activation;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  int32_t dec_max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t dec_vocab_size = 0;
  // Placeholder id that the prompt repeats once per audio row; loading requires 0 <= id <
  // dec_vocab_size.
  int32_t audio_token_id = 0;
  int32_t bos_id = -1, eos_id = -1, tokenizer_vocab = 0;
};

// Begin-of-sequence, "[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]", end-of-sequence.
struct SpecialTokens {
  // Negative means not resolved; resolve_special_tokens refuses the file if one of them remains
  // so.
  int32_t bos = -1, inst = -1, begin_audio = -1, inst_end = -1, transcribe = -1, eos = -1;
};

// Holds the tensors of the three stages in the order data passes through them: encoder, projector,
// language model.
struct VoxtralWeights {
  whisper_encoder::WhisperWeights enc;  // read by the Whisper encoder graph
  // Two matrices without biases, applied as proj2 * GELU(proj1 * x); the result has the decoder's
  // width.
  ggml_tensor *proj1 = nullptr, *proj2 = nullptr;
  audio_lm::Weights lm;  // read by the shared decoder graphs
};

// Filled once by load_into; the encode and prompt functions take it as const, with all changing
// state kept in the session.
class VoxtralModel : public GraphModel {
 public:
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  Tokenizer tokenizer_;
  VoxtralHParams hparams;
  // The single-run encoder graph is built from this record, while the batched one reads hparams,
  // so the two must describe the same encoder.
  whisper_encoder::WhisperHParams enc_hp;
  audio_lm::HParams lm_hp;
  VoxtralWeights weights;
  causal_lm::PackedGateUp packed_gate_up;
  // Can be empty. encode and encode_batch dereference it without a test, so their callers have to
  // check it first, as run does.
  std::optional<MelFrontend> frontend;
  SpecialTokens special;
};

// Working state of one session. The buffers and the scheduler are reused from run to run, so two
// runs must not share a session at the same time.
struct VoxtralSession : GraphSession {
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  int32_t kv_batched_n_seq = 0, kv_batched_n_ctx = 0;
  // Features of the last single run, one row of frames per mel bin; the batched path uses local
  // buffers instead.
  std::vector<float> mel;
  // Audio rows from encode, window after window, which run passes on to the decoder.
  std::vector<float> enc_out;
  // The batched encoder graph is refused when this is false; the single-run encoder receives it as
  // a parameter.
  bool flash_enc = true;
  bool flash_dec = true;
};

void set_capability_defaults(transcribe_model& model);
uint64_t compute_max_audio_ms(const VoxtralHParams& hp);
transcribe_status read_hparams(const gguf_context* ctx, VoxtralHParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w);
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
// Can return the truncated status with a result stored, so a status other than OK does not always
// mean there is no text.
transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);

// Prompts.
transcribe_status resolve_special_tokens(const Tokenizer& tok, SpecialTokens& out);
const char* language_name(const char* code);
// prefix is the number of tokens before the audio run and suffix the number after it, so prefix +
// n_audio + suffix is the prompt length.
transcribe_status build_transcribe_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                          std::vector<int32_t>& out, int32_t& prefix, int32_t& suffix);
transcribe_status build_translate_prompt(const VoxtralModel& m, const std::string& instruction, int32_t n_audio,
                                         std::vector<int32_t>& out, int32_t& prefix, int32_t& suffix);
// The prompt a run asks for: translation when the task is 1, else transcription.
transcribe_status build_run_prompt(const VoxtralModel& m, const transcribe_run_params* params, int32_t n_audio,
                                   std::vector<int32_t>& out, int32_t& prefix);

// Window geometry.
struct Windows {
  // Samples per window, for instance 480000 for 30 seconds at 16 kHz.
  int64_t samples = 0;  // W
  // Mel frames per window, for instance 3000.
  int32_t frames = 0;   // F
  // Projector rows, and so prompt placeholders, per window, for instance 375.
  int32_t tokens = 0;   // A
  // Windows needed for the audio, at least 1: 45 seconds at 16 kHz are 720000 samples, which take
  // 2 windows and 750 tokens.
  int32_t count = 0;    // C
};
Windows window_geometry(const VoxtralHParams& hp, int32_t n_samples);
// PCM to C × A audio rows of decoder width.
transcribe_status encode(VoxtralSession& s, const VoxtralModel& m, const float* pcm, int32_t n_samples,
                         std::vector<float>& out, int32_t& n_audio, int64_t* mel_us, int64_t* enc_us);

}  // namespace transcribe::voxtral
