// The Cohere ASR loader: keys, tensors, the front end, the folds.
#include <memory>

#include "blocks/binder.hpp"
#include "cohere/arch.hpp"
#include "cohere/model.hpp"
#include "core/gguf_read.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/weights.hpp"

namespace transcribe::cohere {

using blocks::Binder;
using blocks::Types;

namespace {

constexpr const char* kWho = "cohere";
// Some of these are printf formats: a rewording must keep their conversions in number, order and
// type.
const Wording kWording{
    .no_frontend = "run: model has no MelFrontend (load skipped?)",
    .encoder_ctx = "run: ggml_init for compute_ctx failed — out of memory.",
    .encoder_compute = "run: encoder graph compute failed (%d)",
    .kv_alloc = "run: KV cache allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
                "shorten the audio.",
    .cross_ctx = "run: ggml_init for cross_kv failed — out of memory.",
    .cross_alloc = "run: cross_kv graph allocation failed — out of memory.",
    .prompt_ctx = "run: ggml_init for decoder prompt failed — out of memory.",
    .prompt_alloc = "run: decoder prompt graph allocation failed — out of memory.",
    .truncated = "run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; "
                 "transcript may be incomplete.",
    .cache_full = nullptr,
    .step_ctx = "run: new_compute_ctx failed (step) — out of memory.",
    .view_full = nullptr,
    .step_compute = "run: step compute failed (%d, n_past=%d)",
    .batch_kv_alloc = "run_batch: batched KV cache allocation failed — out of memory.",
    .batch_cross_ctx = "run_batch: ggml_init for cross_kv failed — out of memory.",
    .batch_cross_alloc = "run_batch: cross_kv graph allocation failed — out of memory.",
    .encode_ctx = "encode_one_to_host: ggml_init failed — out of memory.",
};
// Each model keeps a pointer to this record, set in load, so it has to outlive them all; static
// storage sees to that.
const Family kFamily{.who = kWho,
                     .mid_block_offset = -1,
                     .say = &kWording,
                     .native_node = "enc.final",
                     .native_dump = "encoder.final",
                     .out_node = "enc_dec_proj.out",
                     .out_dump = "encoder.enc_dec_proj"};

// Finds each tensor by name and checks it against the shape the hyperparameters imply. load_into
// passes it to load_weights, always with a CohereModel, which is what makes the downcast valid;
// the hyperparameters must be filled by then.
transcribe_status bind(EncDecModel& base) {
  auto& m = static_cast<CohereModel&>(base);
  const CohereHParams& hp = m.hparams;
  if (m.weights_ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (transcribe_status st = fastconformer::bind_encoder_weights(m.weights_ctx.get(), m.encoder, m.encoder_weights, "", kWho);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // The encoder's and the decoder's widths; the projection bound below takes frames from the first
  // to the second.
  const int64_t d = hp.enc_d_model, H = hp.dec_hidden_size;
  Binder b{m.weights_ctx.get(), kWho};
  m.proj_w = b.bind("enc_dec_proj.weight", Types::matrix, {d, H});
  m.proj_b = b.bind("enc_dec_proj.bias", Types::f32, {H});
  // Filled by bind_token_table from the table itself, then used as the size the head's matrix and
  // bias must have. The table therefore has to be bound before the head.
  int64_t V = 0;
  cross_decoder::Decoder& dec = m.decoder;
  dec.token_emb = blocks::bind_token_table(b, H, V);
  const blocks::DecoderNames names{"dec.blocks.", "norm_self", "norm_cross", "norm_ff", "out", "ff.dense_in", "ff.dense_out",
                           "dec.final_norm"};
  blocks::bind_decoder(b, names, H, hp.dec_inner_size, hp.dec_max_seq_len, hp.dec_n_layers, dec);
  // A tied head multiplies by the token table; an untied one has its own matrix.
  dec.head_w = hp.tied_weights ? dec.token_emb : b.bind("head.weight", Types::matrix, {H, V});
  // Bound for a tied head too: only the matrix is shared with the token table.
  dec.head_b = b.bind("head.bias", Types::f32, {V});
  // The binder remembers a failure in ok, so the calls above need no check of their own.
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

void set_limits(CohereModel& m) {
  const CohereHParams& hp = m.hparams;
  // Guards the division by the sample rate below; with any of these missing the model is left
  // without a context limit.
  if (hp.dec_max_seq_len <= 0 || hp.enc_subsampling_factor <= 0 || hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0)
    return;
  m.ctx_limited = true;
  m.audio_limit_fixed = true;
  m.ctx_max = hp.dec_max_seq_len;
  // Must equal the number of pieces in the prompt that run.cpp builds.
  m.fixed_prompt_tokens = 10;
  m.reserved_gen_tokens = 512;
  // Audio time of one encoder frame. With a hop of 160 samples, subsampling by 8 and 16000 Hz it
  // is 160 * 8 * 1000 / 16000 = 80 ms.
  m.ms_per_ctx_token = hp.fe.hop_length * hp.enc_subsampling_factor * 1000.0 / hp.fe.sample_rate;
  // A key and a value of the decoder's width in each layer, hence the 2: 8 layers of width 1024
  // take 16384 elements a position. The product is taken in 64 bits so that it does not overflow.
  m.kv_elems_per_pos = 2ull * static_cast<uint64_t>(hp.dec_n_layers) * static_cast<uint64_t>(hp.dec_hidden_size);
}

// Fills the model in an order that matters: metadata and tokenizer, then the hyperparameters and
// what is derived from them, then the weights, and last the two steps that rework loaded weights.
// Any failure returns at once.
transcribe_status load_into(CohereModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  const gguf_context* meta = file.gguf.get();
  // Set before the file's own flags are read, so that the defaults cannot overwrite them.
  set_capability_defaults(m);
  if (transcribe_status st = gguf::read_capability_flags(meta, m.capabilities); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = gguf::read_language_metadata(meta, m); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = m.tokenizer_.load(meta); st != TRANSCRIBE_STATUS_OK) return st;
  CohereHParams& hp = m.hparams;
  if (transcribe_status st = read_hparams(meta, hp); st != TRANSCRIBE_STATUS_OK) return st;
  m.capabilities.max_audio_ms =
      compute_max_audio_ms(hp.enc_pos_emb_max_len, hp.enc_subsampling_factor, hp.fe.hop_length, hp.fe.sample_rate);
  set_limits(m);
  // These come from the tokenizer, which is why it is loaded first; the size is simply its count
  // of pieces.
  hp.vocab_size = static_cast<int32_t>(m.tokenizer_.pieces.size());
  hp.bos_token_id = m.tokenizer_.bos_id;
  hp.eos_token_id = m.tokenizer_.eos_id;
  // Checked before the weights are loaded, so that a file without an end token fails early.
  if (hp.eos_token_id < 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
               "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  m.eos_id = hp.eos_token_id;
  m.max_positions = hp.dec_max_seq_len;
  if (transcribe_status st = build_frontend(m, file, hp.fe, kWho); st != TRANSCRIBE_STATUS_OK) return st;
  fill_encoder_geometry(m.encoder, hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff, hp.enc_conv_kernel,
                        hp.enc_subsampling_factor, hp.enc_subsampling_channels, hp.enc_pos_emb_max_len, hp.fe);
  m.encoder.xscaling = hp.enc_xscaling;
  cross_decoder::Decoder& d = m.decoder;
  d.who = kWho;
  d.width = hp.dec_hidden_size;
  d.n_heads = hp.dec_n_heads;
  // False means silu, the only other function read_hparams lets through.
  d.relu = hp.dec_activation == "relu";
  d.log_softmax = hp.log_softmax;
  if (transcribe_status st = load_weights(m, file, params, &bind); st != TRANSCRIBE_STATUS_OK) return st;
  // Has to follow load_weights, since it reads and rewrites tensor data.
  fuse_q_bias(m);
  return promote_pointwise(m);
}

}  // namespace

// In relative-position attention the query is used as q + u against the keys and as q + v against
// the positions. A constant bias on q can therefore be moved into both u and v: with bias 0.5, u
// 0.25 and v -0.5 become 0.75 and 0. The scores stay the same up to rounding, and the encoder is
// spared one addition a block. A second call changes nothing, as fused blocks no longer have a
// bias.
void fuse_q_bias(EncDecModel& m) {
  auto& blocks = m.encoder_weights.blocks;
  if (blocks.empty()) return;
  const int64_t d = m.encoder.d_model, nh = m.encoder.n_heads;
  // The position biases hold n_heads rows of d / n_heads values. Only when that divides evenly do
  // they match the query bias value by value.
  if (nh <= 0 || d % nh != 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN, "cohere: d_model (%lld) != head_dim*n_heads; skipping encoder Q-bias fusion",
               static_cast<long long>(d));
    return;
  }
  size_t changed = 0;
  std::vector<float> q, u, v;
  // Binding checked these as d F32 values each.
  auto read_tensor_to_f32 = [](const ggml_tensor* t, std::vector<float>& out) {
    // The bytes are copied straight into floats, which would give nonsense for any other type.
    if (t->type != GGML_TYPE_F32) return false;
    out.resize(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return true;
  };
  for (auto& b : blocks) {
    // A block that is skipped, here or below, keeps its separate bias and still computes the same
    // result.
    if (b.linear_q_b == nullptr || b.pos_bias_u == nullptr || b.pos_bias_v == nullptr) continue;
    if (!read_tensor_to_f32(b.linear_q_b, q) || !read_tensor_to_f32(b.pos_bias_u, u) ||
        !read_tensor_to_f32(b.pos_bias_v, v) || q.size() != u.size() || q.size() != v.size())
      continue;
    // Both need the bias, since the query enters both terms; the sums are made in host copies
    // first, so the tensors are untouched until here.
    for (size_t j = 0; j < q.size(); ++j) u[j] += q[j], v[j] += q[j];
    ggml_backend_tensor_set(b.pos_bias_u, u.data(), 0, u.size() * sizeof(float));
    ggml_backend_tensor_set(b.pos_bias_v, v.data(), 0, v.size() * sizeof(float));
    // Cleared only after both writes. A bias left in place would be counted twice, once here and
    // once on the query.
    b.linear_q_b = nullptr;
    ++changed;
  }
  if (changed > 0)
    log_printf(TRANSCRIBE_LOG_LEVEL_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", changed);
}

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  // The lambda runs on the new CohereModel; its status is what decides whether the load succeeded.
  return load_model<CohereModel>(file, arch_ops(), out, [&](CohereModel& m) {
    m.family = &kFamily;
    // A file that names no variant gets a fixed name, so the field is not left empty.
    m.variant = file.variant.empty() ? "cohere-asr" : file.variant;
    return load_into(m, file, params);
  });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return session_init_for(arch_ops(), model, params, out);
}

}  // namespace transcribe::cohere
