// Loading a Granite Speech file into a model, making sessions, checking run
// parameters, tearing both down.
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "blocks/lm_family.hpp"
#include "core/gguf_read.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "frontend/mel_file.hpp"
#include "granite/arch.hpp"
#include "granite/model.hpp"

namespace transcribe::granite {

namespace {

constexpr const char* kWho = "granite";
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// Needs the checked hparams. The guard leaves the context fields untouched if a divisor or the
// context size is unusable. Once read_hparams has succeeded, a non-positive
// dec_max_position_embeddings is the one condition that can still trigger it.
void set_limits(GraniteModel& m) {
  const GraniteHParams& hp = m.hparams;
  m.capabilities.max_audio_ms = static_cast<int64_t>(compute_max_audio_ms(hp));
  if (hp.window_size <= 0 || (hp.downsample_rate > 0 && hp.downsample_rate > hp.window_size) ||
      hp.frontend.hop_length <= 0 || hp.frontend.sample_rate <= 0 || hp.dec_max_position_embeddings <= 0)
    return;
  const int32_t q = hp.downsample_rate > 0 ? hp.window_size / hp.downsample_rate : 3;
  m.ctx_limited = true;
  m.ctx_max = hp.dec_max_position_embeddings;
  // Together with the generation reserve this makes 64 + 256 = 320, the amount
  // compute_max_audio_ms subtracts. Change the three numbers together, or the advertised audio
  // length and the context accounting will disagree.
  m.fixed_prompt_tokens = 64;
  m.reserved_gen_tokens = 256;
  // Audio time covered by one projector row. With hop 160, window 15, q = 3 and 16000 Hz it is 160
  // * 2 * 5 * 1000 / 16000 = 100 ms.
  m.ms_per_ctx_token = static_cast<double>(hp.frontend.hop_length) * 2.0 *
                       (static_cast<double>(hp.window_size) / q) * 1000.0 / hp.frontend.sample_rate;
  // The final factor of 2 counts a key and a value for each element. With 4 KV heads of 128 and 40
  // layers, one position takes 40960 elements.
  m.kv_elems_per_pos = static_cast<uint64_t>(hp.dec_n_kv_heads) * static_cast<uint64_t>(hp.dec_head_dim) *
                       static_cast<uint64_t>(hp.dec_n_layers) * 2ull;
}

// The order of the required names must follow the Piece enum, because the loop index is also the
// slot in ids. The two role markers are optional: their lookup result is stored unchecked, so code
// using them must allow for a negative id.
transcribe_status find_required_pieces(const Tokenizer& tok, std::array<int32_t, 5>& ids) {
  const char* required[] = {"<|audio|>", "<|end_of_text|>", "<|pad|>"};
  for (size_t i = 0; i < 3; ++i) {
    const int32_t id = tok.token_id(required[i]);
    if (id < 0) {
      log_printf(kErr, "granite: tokenizer missing required piece \"%s\"", required[i]);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    ids[i] = id;
  }
  ids[kStartOfRole] = tok.token_id("<|start_of_role|>");
  ids[kEndOfRole] = tok.token_id("<|end_of_role|>");
  return TRANSCRIBE_STATUS_OK;
}

// The convolution module works on the expanded width, so the channel count is hidden * expansion,
// for example 1024 * 2 = 2048. Runs after the weights are loaded because it works on the encoder
// blocks' tensors. The context and buffer it is given are members of the model.
transcribe_status fuse_conv_batch_norm(GraniteModel& m) {
  const int64_t C = static_cast<int64_t>(m.hparams.enc_hidden) * m.hparams.enc_conv_expansion;
  return granite_conformer::fuse_batch_norm(m.weights.enc_blocks, C, m.backend_selection.backends.back(), "granite",
                                            m.bn_ctx, m.bn_buffer);
}

// Restates the decoder settings in the record the shared decoder graphs read. It copies values, so
// bos_id and eos_id must already be set in hparams, and later changes there do not carry over.
void fill_lm_hparams(GraniteModel& m) {
  const GraniteHParams& hp = m.hparams;
  audio_lm::HParams& q = m.lm_hp;
  q.dec_n_layers = hp.dec_n_layers;
  q.dec_hidden = hp.dec_hidden_size;
  q.dec_intermediate = hp.dec_intermediate_size;
  q.dec_n_heads = hp.dec_n_heads;
  q.dec_n_kv_heads = hp.dec_n_kv_heads;
  q.dec_head_dim = hp.dec_head_dim;
  q.dec_rms_norm_eps = hp.dec_rms_norm_eps;
  q.dec_rope_theta = hp.dec_rope_theta;
  q.dec_max_position_embeddings = hp.dec_max_position_embeddings;
  q.dec_vocab_size = hp.dec_vocab_size;
  // Deliberately the decoder width and not hp.enc_output_dim: what reaches the decoder is the
  // projector's output, whose rows are that wide.
  q.enc_output_dim = hp.dec_hidden_size;
  q.eos_id = hp.eos_id;
  q.bos_id = hp.bos_id;
  q.frontend.sample_rate = hp.frontend.sample_rate;
  q.dec_embedding_multiplier = hp.dec_embedding_multiplier;
  // The file gives a divisor and the shared record wants a factor, so a scaling of 8 becomes
  // 0.125. read_hparams has already refused zero.
  q.dec_logits_multiplier = 1.0f / hp.dec_logits_scaling;
  q.dec_attention_multiplier = hp.dec_attention_multiplier;
  q.dec_residual_multiplier = hp.dec_residual_multiplier;
}

// mel_norm is "htk" (checked with the keys): a file without a stored bank gets that bank. The
// extractor keeps every centred frame, peak included, and drops an odd last one when it stacks pairs.
transcribe_status build_frontend(GraniteModel& m, const ModelFile& file) {
  MelFrontendConfig cfg = mel_config(m.hparams.frontend);
  cfg.keep_last_frame = true;
  return load_mel_frontend(file, kWho, std::move(cfg), m.mel_frontend, BuiltBank::htk);
}

// The steps depend on one another: defaults precede the file's flags, the tokenizer precedes the
// piece lookup and vocabulary check, and hparams precede the limits, front end and weights. The
// first failing step returns its status and leaves m partly filled.
transcribe_status load_into(GraniteModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  m.variant = file.variant.empty() ? "granite-speech" : file.variant;
  m.backend_name.clear();
  set_capability_defaults(m);
  m.set_languages({});
  const gguf_context* g = file.gguf.get();
  if (transcribe_status st = gguf::read_capability_flags(g, m.capabilities); st != TRANSCRIBE_STATUS_OK) return st;
  bool words = false, diarization = false;
  if (transcribe_status st = gguf::optional_bool(g, "stt.capability.word_timestamps", kWho, false, words);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // Word timestamps are opt-in: an absent key reads as false and withdraws the default set
  // earlier.
  if (!words) m.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  if (transcribe_status st = gguf::optional_bool(g, "stt.capability.speaker_diarization", kWho, false, diarization);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // Sets the bit that diarize_requested tests, so a file without the flag never enters the
  // diarization path.
  if (diarization) m.features |= uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION;
  if (transcribe_status st = gguf::read_language_metadata(g, m); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = m.tokenizer_.load(g); st != TRANSCRIBE_STATUS_OK) return st;
  (void)gguf::optional_str(g, "tokenizer.chat_template", kWho, "", m.chat_template);
  if (transcribe_status st = find_required_pieces(m.tokenizer_, m.piece_ids); st != TRANSCRIBE_STATUS_OK) return st;
  GraniteHParams& hp = m.hparams;
  if (transcribe_status st = read_hparams(g, hp); st != TRANSCRIBE_STATUS_OK) return st;
  set_limits(m);
  // The tokenizer-derived fields are filled after read_hparams, which does not set them, and
  // before fill_lm_hparams, which copies two of them.
  hp.tokenizer_vocab = static_cast<int32_t>(m.tokenizer_.pieces.size());
  hp.bos_id = m.tokenizer_.bos_id;
  hp.eos_id = m.tokenizer_.eos_id;
  hp.pad_id = m.piece_ids[kPad];
  // Equal sizes mean that each index into the decoder's logits has a matching tokenizer piece.
  if (hp.tokenizer_vocab != hp.dec_vocab_size) {
    log_printf(kErr, "granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab,
               hp.dec_vocab_size);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // An end token is mandatory, whereas a missing bos_id is accepted and stays negative.
  if (hp.eos_id < 0) {
    log_printf(kErr, "granite: tokenizer has no eos_token_id");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (transcribe_status st = build_frontend(m, file); st != TRANSCRIBE_STATUS_OK) return st;
  fill_lm_hparams(m);
  if (transcribe_status st = load_family_weights(m, file, params, kWho); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = fuse_conv_batch_norm(m); st != TRANSCRIBE_STATUS_OK) return st;
  // Comes last because it works on the decoder layers that load_family_weights has filled in.
  return causal_lm::pack_layers_gate_up(m.backend_selection.primary, hp.dec_hidden_size, hp.dec_intermediate_size,
                                        m.weights.lm.dec_layers, m.packed_gate_up, kWho);
}

}  // namespace

// The lambda captures file and params by reference, so it is valid only for the duration of this
// call.
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<GraniteModel>(file, arch_ops(), out, [&](GraniteModel& m) { return load_into(m, file, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // The override helper takes two flags, but a session here keeps just the decoder one; the first
  // is a throwaway. Setting flash_dec before the call makes true the value that an override
  // replaces.
  return new_session<GraniteSession>(arch_ops(), model, params, out, [](GraniteSession& s) {
    bool unused = true;
    s.flash_dec = true;
    env::apply_flash_overrides(unused, s.flash_dec);
    return TRANSCRIBE_STATUS_OK;
  });
}

// Null arguments and models without the diarization bit give false. A request to a model that
// cannot diarize therefore counts as no request, not as an error.
bool diarize_requested(const transcribe_model* model, const transcribe_run_params* params) {
  return model != nullptr && params != nullptr &&
         (model->features & (uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION)) != 0 && params->diarize == 2;
}

// Rejects only combinations that conflict with diarization; anything else, null pointers included,
// returns OK. If both the task and the timestamps conflict, the task error is the one returned.
transcribe_status validate_run_ext(transcribe_session* s, const transcribe_run_params* params) {
  if (s == nullptr || s->model == nullptr || params == nullptr) return TRANSCRIBE_STATUS_OK;
  if (!diarize_requested(s->model, params)) return TRANSCRIBE_STATUS_OK;
  if (params->task != 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "granite: diarize=ON is a transcription task; it cannot translate");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  if (params->timestamps >= 2) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "granite: diarize=ON gives no timestamps; ask for timestamps none or default");
    return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY;
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::granite
