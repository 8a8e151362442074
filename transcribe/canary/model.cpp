// The Canary loader.
#include <memory>

#include "blocks/binder.hpp"
#include "canary/arch.hpp"
#include "canary/model.hpp"
#include "core/gguf_read.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"

namespace transcribe::canary {

namespace {

constexpr const char* kWho = "canary";
// The shared encoder-decoder code fills these placeholders, so a reworded text must keep their
// number, order and types.
const conformer_encdec::Wording kWording{
    .no_frontend = "run: model has no MelFrontend",
    .encoder_ctx = "run: compute context allocation failed — out of memory.",
    .encoder_compute = "run: encoder compute failed (%d)",
    .kv_alloc = "run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out of memory. "
                "Lower transcribe_session_params.n_ctx or shorten the audio.",
    .cross_ctx = "run: cross-KV compute context allocation failed — out of memory.",
    .cross_alloc = "run: cross-KV graph allocation failed — out of memory.",
    .prompt_ctx = "run: decoder-prompt compute context allocation failed — out of memory.",
    .prompt_alloc = "run: decoder-prompt graph allocation failed — out of memory.",
    .truncated = "run: output truncated at %d tokens — decode reached the generation budget / decoder context "
                 "(%d) before end-of-stream; the transcript may be incomplete.",
    .cache_full = "run: KV cache full at n_past=%d",
    .step_ctx = "run: step compute context allocation failed — out of memory.",
    .view_full = "run: hit max_n_kv=%d at n_past=%d",
    .step_compute = nullptr,
    .batch_kv_alloc = "run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers "
                      "x %d batch) — out of memory.",
    .batch_cross_ctx = "run_batch: cross-KV compute context allocation failed — out of memory.",
    .batch_cross_alloc = "run_batch: cross-KV graph allocation failed — out of memory.",
    .encode_ctx = "encode_one_to_host: compute context allocation failed — out of memory.",
};
// Every model loaded here keeps a pointer to this record, which is why it has static storage. The
// later two block stages share one format string that takes the block number.
const conformer_encdec::Family kFamily{.who = kWho,
                             .mid_block_offset = 0,
                             .dw_direct_everywhere = true,
                             .front_dw_follows = false,
                             .drop_control_tokens = true,
                             .say = &kWording,
                             .native_node = "enc.native",
                             .native_dump = "encoder.native_out",
                             .out_node = "enc.final",
                             .out_dump = "encoder.final",
                             .block_stages = {"encoder.block0.out", "encoder.block%d.out", "encoder.block%d.out"}};

// Handed to load_weights as a callback and given the base class; the downcast holds because
// load_into passes only a CanaryModel. The encoder geometry must be filled by then, since it goes
// into bind_encoder_weights together with the tensors' context.
transcribe_status bind(conformer_encdec::EncDecModel& base) {
  auto& m = static_cast<CanaryModel&>(base);
  const CanaryHParams& hp = m.hparams;
  if (m.weights_ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (transcribe_status st = fastconformer::bind_encoder_weights(m.weights_ctx.get(), m.encoder, m.encoder_weights, "", kWho);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // Shapes below are in ggml order, innermost extent first: the projection {d, D} takes encoder
  // width to decoder width, and a table with V rows of width D is {D, V}.
  const int64_t d = hp.enc_d_model, D = hp.dec_d_model, V = hp.dec_vocab_size;
  blocks::Binder b{m.weights_ctx.get(), kWho};
  // A file that does not declare the projection leaves both pointers unbound instead of failing on
  // a missing tensor.
  if (hp.encoder_decoder_proj) {
    m.proj_w = b.bind("enc.proj.weight", blocks::Types::matrix, {d, D});
    m.proj_b = b.bind("enc.proj.bias", blocks::Types::f32, {D});
  }
  cross_decoder::Decoder& dec = m.decoder;
  if (b.ok) {
    // Looked up ahead of the binder so that a missing table and a wrong shape each get their own
    // message, the latter with both shapes. An earlier binding failure skips this, and the final
    // return reports it.
    ggml_tensor* t = gguf::take_tensor(m.weights_ctx.get(), "dec.embed.token.weight");
    if (t == nullptr) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: missing tensor \"dec.embed.token.weight\"");
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (t->ne[0] != D || t->ne[1] != V) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                 static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(D),
                 static_cast<long long>(V));
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Its rows are gathered by id: a type the gather cannot read would abort in ggml.
    dec.token_emb = b.bind("dec.embed.token.weight", blocks::Types::matrix, {D, V});
  }
  // The strings are positional, so their order must follow the member order of DecoderNames; a
  // swap would look up wrong tensor names.
  const blocks::DecoderNames names{"dec.layer.", "norm1", "norm2", "norm3", "o", "ffn.up", "ffn.down", "dec.norm"};
  blocks::bind_decoder(b, names, D, hp.dec_d_ff, hp.dec_max_position, hp.dec_n_layers, dec);
  // The output head is a tensor of its own with one bias per vocabulary entry; it is not taken
  // from the token table, though the two have the same shape.
  dec.head_w = b.bind("dec.head.weight", blocks::Types::matrix, {D, V});
  dec.head_b = b.bind("dec.head.bias", blocks::Types::f32, {V});
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Fills the model in dependency order: metadata and tokenizer, then hyperparameters checked
// against the tokenizer, then the front end and geometry, and the tensors last. The first failing
// step returns its status and the rest do not run.
transcribe_status load_into(CanaryModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  const gguf_context* meta = file.gguf.get();
  // Set before read_capability_flags gets the same struct; in the other order these defaults would
  // overwrite what the file states.
  m.capabilities.sample_rate = 16000;
  m.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  m.capabilities.translate = true;
  // Features form a 64-bit mask with one bit per feature number. OR-ing keeps bits that are
  // already set, and the 64-bit one keeps high shifts defined.
  m.features |= (uint64_t{1} << 3) | (uint64_t{1} << TRANSCRIBE_FEATURE_PNC);
  if (transcribe_status st = gguf::read_capability_flags(meta, m.capabilities); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = gguf::read_language_metadata(meta, m); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = m.tokenizer_.load(meta); st != TRANSCRIBE_STATUS_OK) return st;
  CanaryHParams& hp = m.hparams;
  if (transcribe_status st = read_hparams(meta, hp); st != TRANSCRIBE_STATUS_OK) return st;
  // The audio limit is computed from the encoder's positional length, while ctx_max below comes
  // from the decoder's; the two bounds are independent.
  m.capabilities.max_audio_ms =
      conformer_encdec::compute_max_audio_ms(hp.enc_pos_emb_max_len, hp.enc_subsampling_factor, hp.fe.hop_length, hp.fe.sample_rate);
  m.ctx_limited = true;
  m.audio_limit_fixed = true;
  m.ctx_max = hp.dec_max_position;
  m.reserved_gen_tokens = 512;
  // Keys and values for one position across all layers: 24 layers of width 1024 give 2 * 24 * 1024
  // = 49152 elements. The casts come before the products so that they are formed in 64 bits.
  m.kv_elems_per_pos = 2ull * static_cast<uint64_t>(hp.dec_n_layers) * static_cast<uint64_t>(hp.dec_d_model);
  // An empty piece list passes; otherwise the sizes must agree exactly, because a token id is also
  // a row of the embedding and of the output head.
  const auto pieces = static_cast<int32_t>(m.tokenizer_.pieces.size());
  if (pieces > 0 && pieces != hp.dec_vocab_size) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", pieces,
               hp.dec_vocab_size);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // The tokenizer's id wins and 0 counts as valid. With -1 there and endoftext_id 3 the result is
  // 3; with both negative the load fails, as decoding would have no end token.
  hp.eos_id = m.tokenizer_.eos_id >= 0 ? m.tokenizer_.eos_id : hp.endoftext_id;
  if (hp.eos_id < 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
               "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Copied into base-class fields, because the shared code works on an EncDecModel and does not
  // see the Canary hyperparameters.
  m.eos_id = hp.eos_id;
  m.max_positions = hp.dec_max_position;
  if (transcribe_status st = conformer_encdec::build_frontend(m, file, hp.fe, kWho); st != TRANSCRIBE_STATUS_OK) return st;
  conformer_encdec::fill_encoder_geometry(m.encoder, hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff,
                                hp.enc_conv_kernel, hp.enc_subsampling_factor, hp.enc_subsampling_channels,
                                hp.enc_pos_emb_max_len, hp.fe);
  m.encoder.xscaling = hp.enc_xscaling;
  cross_decoder::Decoder& d = m.decoder;
  d.who = kWho;
  d.width = hp.dec_d_model;
  d.n_heads = hp.dec_n_heads;
  // An exact, case-sensitive match: any other value, an empty one included, turns relu off without
  // an error.
  d.relu = hp.dec_activation == "relu";
  d.log_softmax = true;
  d.sublayer_taps = true;
  // The bind callback needs the geometry and hyperparameters set above, and the pointwise
  // promotion needs the tensors it binds, so neither step can move up.
  if (transcribe_status st = conformer_encdec::load_weights(m, file, params, &bind); st != TRANSCRIBE_STATUS_OK) return st;
  return conformer_encdec::promote_pointwise(m);
}

}  // namespace

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<CanaryModel>(file, arch_ops(), out, [&](CanaryModel& m) {
    // The family is set before load_into, so the shared loading steps already find it. An empty
    // variant in the file becomes "canary".
    m.family = &kFamily;
    m.variant = file.variant.empty() ? "canary" : file.variant;
    return load_into(m, file, params);
  });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return conformer_encdec::session_init_for(arch_ops(), model, params, out);
}

}  // namespace transcribe::canary
