// The stt.granite_nar.* keys, the front end's through MelKeys, their checks and the audio limit.
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "granite_nar/model.hpp"

namespace transcribe::granite_nar {

namespace {

constexpr const char* kWho = "granite_nar";
using gguf::refuse;

// Queries per projector window; 0 when the window gives none.
int32_t queries_per_window(const GraniteNarHParams& hp) {
  // A window of B encoder frames gives B / D queries, rounded down: 15 frames at rate 5 give 3. A
  // rate below 1 falls back to 3 here, though checks refuses such a file.
  const int32_t B = hp.prj_block_size, D = hp.prj_downsample_rate;
  if (B < 1 || D > B) return 0;
  return D < 1 ? 3 : B / D;
}

// Compares keys with each other, so it must run after all of them are read. Encoder, projector and
// decoder take their tensor shapes from separate keys, and a mismatch between them could pass
// bind_weights and fail only when a graph is built.
transcribe_status checks(const GraniteNarHParams& hp) {
  // The projector has one norm and one slice of layer_projector_w's input per captured layer.
  if (hp.prj_num_encoder_layers != static_cast<int32_t>(hp.enc_layer_indices.size()))
    return refuse("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kWho, hp.prj_num_encoder_layers,
                  hp.enc_layer_indices.size());
  // out_linear_w maps to prj_llm_dim, while the decoder's tensors are dec_hidden wide.
  if (hp.dec_hidden != hp.prj_llm_dim)
    return refuse("%s: dec_hidden (%d) != prj_llm_dim (%d)", kWho, hp.dec_hidden, hp.prj_llm_dim);
  // The run divides by these and cuts time by them.
  if (hp.enc_context_size < 1 || hp.prj_block_size < 1 || hp.prj_downsample_rate < 1 || hp.prj_n_heads < 1)
    return refuse("%s: context_size (%d), block_size (%d), downsample_rate (%d) and projector n_heads (%d) must be "
                  "positive",
                  kWho, hp.enc_context_size, hp.prj_block_size, hp.prj_downsample_rate, hp.prj_n_heads);
  // A larger rate would make B / D zero and leave a window without queries.
  if (hp.prj_downsample_rate > hp.prj_block_size)
    return refuse("%s: downsample_rate (%d) > block_size (%d)", kWho, hp.prj_downsample_rate, hp.prj_block_size);
  // Every relative distance inside a block must have a row of the table.
  if (hp.enc_context_size > hp.enc_max_pos_emb + 1)
    return refuse("%s: context_size (%d) > max_pos_emb (%d) + 1", kWho, hp.enc_context_size, hp.enc_max_pos_emb);
  // With one layer L / 2 is 0, so the test b + 1 == L / 2 in build_encoder_graph would never hold
  // and no character CTC output would be made.
  if (hp.enc_n_layers < 2)
    return refuse("%s: encoder n_layers (%d) < 2 leaves no self-conditioning point", kWho, hp.enc_n_layers);
  // Entries count blocks from 1, 0 is the first block too, and negative ones count from the end.
  for (int32_t i : hp.enc_layer_indices)
    if (i > hp.enc_n_layers || i < -hp.enc_n_layers)
      return refuse("%s: stt.granite_nar.encoder.layer_indices entry %d matches no block of the %d", kWho, i,
                    hp.enc_n_layers);
  // An encoder frame is two mel frames side by side, so 80 bands need an input of 160. The 64-bit
  // product cannot overflow for a huge num_mels.
  if (static_cast<int64_t>(hp.enc_input_dim) != 2 * static_cast<int64_t>(hp.num_mels))
    return refuse("%s: encoder input_dim (%d) != 2 x num_mels (%d)", kWho, hp.enc_input_dim, hp.num_mels);
  if (hp.prj_encoder_dim != hp.enc_hidden)
    return refuse("%s: projector encoder_dim (%d) != encoder hidden (%d)", kWho, hp.prj_encoder_dim, hp.enc_hidden);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Fills hp in batches: the reader keeps its status in r.st, which is tested after a group of reads
// instead of after each one. Lookups made outside the reader report through their own return
// values. On failure hp may be partly filled.
transcribe_status read_hparams(const gguf_context* ctx, GraniteNarHParams& hp) {
  gguf::HparamReader r = gguf::bounded_reader(ctx, kWho);
  r.sizes("stt.granite_nar.encoder.", {{"n_layers", &hp.enc_n_layers}, {"hidden", &hp.enc_hidden},
                                       {"n_heads", &hp.enc_n_heads}, {"head_dim", &hp.enc_head_dim},
                                       {"input_dim", &hp.enc_input_dim}, {"output_dim", &hp.enc_output_dim},
                                       {"bpe_output_dim", &hp.enc_bpe_output_dim},
                                       {"bpe_pool_window", &hp.enc_bpe_pool_window}});
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  // Older files lack the blank id: the line is logged and class 0 stands.
  uint32_t blank = 0;
  // This call does not go through r, so its failure cannot stop the load. The id later decides how
  // decoded classes map to token ids.
  hp.enc_bpe_blank_id =
      gguf::require_u32(ctx, "stt.granite_nar.encoder.bpe_blank_id", kWho, blank) == TRANSCRIBE_STATUS_OK
          ? static_cast<int32_t>(blank)
          : 0;
  r.u32("stt.granite_nar.encoder.self_cond_layer", hp.enc_self_cond_layer);
  r.u32("stt.granite_nar.encoder.feedforward_mult", hp.enc_feedforward_mult);
  r.positive("stt.granite_nar.encoder.conv_kernel_size", hp.enc_conv_kernel_size);
  r.u32("stt.granite_nar.encoder.conv_expansion", hp.enc_conv_expansion);
  r.u32("stt.granite_nar.encoder.max_pos_emb", hp.enc_max_pos_emb);
  r.u32("stt.granite_nar.encoder.context_size", hp.enc_context_size);
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  std::vector<int32_t> indices;
  // 2 means a wrong type and 1 a stored list. Otherwise the default {-1} stays, which captures the
  // last block alone, and checks then wants num_encoder_layers to be 1.
  const int found = gguf::find_i32_array(ctx, "stt.granite_nar.encoder.layer_indices", indices);
  if (found == 2) return refuse("%s: encoder.layer_indices wrong type", kWho);
  if (found == 1) hp.enc_layer_indices = indices;
  r.u32("stt.granite_nar.projector.n_layers", hp.prj_n_layers);
  r.u32("stt.granite_nar.projector.hidden", hp.prj_hidden);
  r.u32("stt.granite_nar.projector.mlp_ratio", hp.prj_mlp_ratio);
  r.u32("stt.granite_nar.projector.n_heads", hp.prj_n_heads);
  r.u32("stt.granite_nar.projector.encoder_dim", hp.prj_encoder_dim);
  r.u32("stt.granite_nar.projector.num_encoder_layers", hp.prj_num_encoder_layers);
  r.u32("stt.granite_nar.projector.block_size", hp.prj_block_size);
  r.u32("stt.granite_nar.projector.downsample_rate", hp.prj_downsample_rate);
  r.u32("stt.granite_nar.projector.llm_dim", hp.prj_llm_dim);
  r.eps("stt.granite_nar.projector.layernorm_eps", hp.prj_layernorm_eps);
  r.opt_bool("stt.granite_nar.projector.attn_bias", true, hp.prj_attn_bias);
  r.opt_bool("stt.granite_nar.projector.mlp_bias", true, hp.prj_mlp_bias);
  r.opt_bool("stt.granite_nar.scale_projected_embeddings", true, hp.scale_projected_embeddings);
  r.positive("stt.granite_nar.text.n_layers", hp.dec_n_layers);
  r.u32("stt.granite_nar.text.hidden", hp.dec_hidden);
  r.u32("stt.granite_nar.text.intermediate", hp.dec_intermediate);
  r.u32("stt.granite_nar.text.n_heads", hp.dec_n_heads);
  r.u32("stt.granite_nar.text.n_kv_heads", hp.dec_n_kv_heads);
  r.u32("stt.granite_nar.text.head_dim", hp.dec_head_dim);
  r.str("stt.granite_nar.text.hidden_act", hp.dec_hidden_act);
  r.eps("stt.granite_nar.text.rms_norm_eps", hp.dec_rms_norm_eps);
  r.f32("stt.granite_nar.text.rope_theta", hp.dec_rope_theta);
  r.u32("stt.granite_nar.text.max_position_embeddings", hp.dec_max_position_embeddings);
  r.opt_bool("stt.granite_nar.text.tie_word_embeddings", true, hp.dec_tie_word_embeddings);
  r.u32("stt.granite_nar.text.vocab_size", hp.dec_vocab_size);
  r.f32("stt.granite_nar.text.embedding_multiplier", hp.dec_embedding_multiplier);
  r.f32("stt.granite_nar.text.logits_scaling", hp.dec_logits_scaling);
  r.f32("stt.granite_nar.text.attention_multiplier", hp.dec_attention_multiplier);
  r.f32("stt.granite_nar.text.residual_multiplier", hp.dec_residual_multiplier);
  // load_into replaces bos_id and eos_id with the tokenizer's; pad_id keeps the value read here.
  r.u32("stt.granite_nar.text.bos_id", hp.bos_id);
  r.u32("stt.granite_nar.text.eos_id", hp.eos_id);
  r.u32("stt.granite_nar.text.pad_id", hp.pad_id);
  MelKeyRules mel;
  // These keys are not read from the file; build_frontend sets pre-emphasis and the band edges
  // itself.
  mel.dither = mel.pre_emphasis = mel.f_min = mel.f_max = mel.center = MelKey::unread;
  mel.mel_norm_default = "htk";
  read_mel_keys(r, hp, mel);
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  std::vector<std::string> chars;
  // Optional: when the array is absent, hp.ctc_chars stays empty.
  const int found_chars = gguf::find_str_array(ctx, "stt.granite_nar.ctc_chars", chars);
  if (found_chars == 2) return refuse("%s: ctc_chars wrong type", kWho);
  if (found_chars == 1) hp.ctc_chars = std::move(chars);
  // Has to pass before build_frontend, which multiplies these sizes into table lengths.
  if (transcribe_status st =
          gguf::check_frontend_sizes(kWho, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length, hp.sample_rate);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  return checks(hp);
}

// Longest audio whose projected tokens fit the decoder's positions with 256 of them kept free;
// only whole windows count. With 4096 positions, block 15, rate 5, hop 160 and 16000 Hz, q = 3,
// windows = 3840 / 3 = 1280, and 160 x 15 x 1280 x 2000 / 16000 = 384000 ms.
uint64_t compute_max_audio_ms(const GraniteNarHParams& hp) {
  const int32_t q = queries_per_window(hp);
  // 0 stands for a limit that cannot be derived. Below 257 positions nothing is left after the
  // reserve, and a negative difference would turn into a huge number in the unsigned cast.
  if (q < 1 || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.dec_max_position_embeddings < 257) return 0;
  const uint64_t windows = static_cast<uint64_t>(hp.dec_max_position_embeddings - 256) / static_cast<uint64_t>(q);
  // The factor 2000 is 1000 ms times the two mel hops in an encoder frame. Dividing last keeps the
  // rounding to a single step.
  return static_cast<uint64_t>(hp.hop_length) * static_cast<uint64_t>(hp.prj_block_size) * windows * 2000ull /
         static_cast<uint64_t>(hp.sample_rate);
}

}  // namespace transcribe::granite_nar
