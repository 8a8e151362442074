// Loading a SenseVoice file into a model, making sessions, tearing both down.
#include <memory>

#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "sensevoice/arch.hpp"
#include "sensevoice/model.hpp"

namespace transcribe::sensevoice {

namespace {

constexpr const char* kWho = "sensevoice";
using gguf::TensorKind;

// The feature bits are or-ed in, so bits already set are kept. max_audio_ms is set later, in
// load_into.
void set_capability_defaults(transcribe_model& m) {
  m.capabilities.sample_rate = 16000;
  m.capabilities.translate = false;
  m.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.features |= (uint64_t{1} << 3) | (uint64_t{1} << TRANSCRIBE_FEATURE_ITN);
}

// The byte count assumes 4-byte floats, so t must be an f32 tensor, as both CMVN vectors are
// bound. The backend call copies the data to the host wherever the tensor lives.
std::vector<float> read_back(ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// The order matters: the tokenizer gives the vocabulary size, the binder needs that size for the
// CTC head, and the front end needs CMVN values from the loaded weights.
transcribe_status load_into(SenseVoiceModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  if (transcribe_status st = read_model_header(m, file, "sensevoice-small", &set_capability_defaults);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = m.tokenizer_.load(file.gguf.get()); st != TRANSCRIBE_STATUS_OK) return st;
  HParams& hp = m.hparams;
  if (transcribe_status st = read_hparams(file.gguf.get(), hp); st != TRANSCRIBE_STATUS_OK) return st;
  // Must come after read_hparams and before load_weights, because build_sensevoice_weights refuses
  // a size below 1.
  hp.vocab_size = static_cast<int32_t>(m.tokenizer_.pieces.size());
  m.capabilities.max_audio_ms = 30000;
  // The context is looked up when the lambda runs, not when it is made.
  auto bind = [&m] { return build_sensevoice_weights(m.weights_ctx.get(), m.hparams, m.weights); };
  if (transcribe_status st = load_weights(m, file, params, kWho, bind); st != TRANSCRIBE_STATUS_OK)
    return st;
  FbankConfig cfg;
  cfg.num_mels = hp.num_mels;
  cfg.sample_rate = hp.sample_rate;
  cfg.frame_length = hp.win_length;
  cfg.frame_shift = hp.hop_length;
  cfg.lfr_m = hp.lfr_m;
  cfg.lfr_n = hp.lfr_n;
  cfg.feature_dim = hp.d_input;
  cfg.upscale_samples = hp.upscale_samples;
  cfg.apply_cmvn = true;
  // These reads need tensor data in place, so they cannot move above load_weights.
  cfg.cmvn_shift = read_back(m.weights.cmvn_shift);
  cfg.cmvn_scale = read_back(m.weights.cmvn_scale);
  // Set last; run and run_batch refuse a model whose fbank is null.
  m.fbank = std::make_unique<Fbank>(std::move(cfg));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Looks up each tensor by name with its expected kind and extents. Failures collect in b.ok, so w
// may be partly filled when an error is returned.
transcribe_status build_sensevoice_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (hp.vocab_size < 1)
    return gguf::refuse("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                        hp.vocab_size);
  const int64_t I = hp.d_input, D = hp.d_model, V = hp.vocab_size;
  gguf::TensorBinder b{ctx, kWho};
  w.cmvn_shift = b.get("frontend.cmvn.shift", TensorKind::f32, {I});
  w.cmvn_scale = b.get("frontend.cmvn.scale", TensorKind::f32, {I});
  // The rows are d_input wide, not d_model, because they are joined to the stacked frames before
  // the encoder. read_hparams holds the special ids below the same kPrefixRows.
  w.embed = b.get("enc.embed.weight", TensorKind::f32, {I, kPrefixRows});
  const sanm::EncoderShape shape{.d_input = I,
                                 .d_model = D,
                                 .d_ff = hp.d_ff,
                                 .kernel = hp.kernel_size,
                                 .n_blocks = hp.n_blocks,
                                 .tp_blocks = hp.tp_blocks};
  // Skipped once a tensor above has failed; the two CTC lookups still run, and the final status
  // covers both cases.
  if (b.ok) sanm::bind_encoder(b, shape, w.enc);
  w.ctc_head_w = b.get("ctc.head.weight", TensorKind::matrix, {D, V});
  w.ctc_head_b = b.get("ctc.head.bias", TensorKind::f32, {V});
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// load_into does the work specific to this model; load_model gets it as a callback together with
// the architecture record.
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<SenseVoiceModel>(file, arch_ops(), out,
                                     [&](SenseVoiceModel& m) { return load_into(m, file, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return new_session<SenseVoiceSession>(arch_ops(), model, params, out);
}

}  // namespace transcribe::sensevoice
