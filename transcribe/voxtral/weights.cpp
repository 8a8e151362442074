// The tensor set of a Voxtral file, checked by name, type and extents.
#include <cstdio>
#include <string>

#include "blocks/audio_lm/graph_hparams.hpp"
#include "blocks/binder.hpp"
#include "core/log.hpp"
#include "voxtral/model.hpp"

namespace transcribe::voxtral {

namespace {

using blocks::Types;

}  // namespace

// Fills w with tensors looked up in ctx by name, their expected extents computed from hp, so the
// hyperparameters must be set before this runs. One binder is passed through all the lookups and
// its ok flag is read once, at the end, so after an error status w may be partly filled and must
// not be used.
transcribe_status bind_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  constexpr auto kFail = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  blocks::Binder b{ctx, "voxtral"};
  audio_lm::bind_whisper_encoder(b, hp.enc_d_model, hp.enc_num_mel_bins, hp.enc_ffn_dim, hp.enc_max_source_positions,
                                  hp.enc_n_layers, "enc.ln_post", w.enc);
  const int64_t H = hp.dec_hidden, V = hp.dec_vocab_size, hd = hp.dec_head_dim;
  w.proj1 = b.bind("proj.linear_1.weight", Types::matrix, {hp.proj_input_dim, H});
  w.proj2 = b.bind("proj.linear_2.weight", Types::matrix, {H, H});
  w.lm.token_embd = b.bind("dec.token_embd.weight", Types::matrix, {H, V});
  w.lm.output = b.bind("dec.output.weight", Types::matrix, {H, V});
  // Widths of the query and of the key/value projections. They differ when query heads share
  // key/value heads: 32 heads and 8 kv heads of 128 give Q = 4096 and K = 1024.
  const int64_t Q = static_cast<int64_t>(hp.dec_n_heads) * hd, K = static_cast<int64_t>(hp.dec_n_kv_heads) * hd;
  const int64_t Fd = hp.dec_intermediate;
  // The vector is sized first because the call below gets no other layer count.
  w.lm.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  audio_lm::bind_decoder_layers(b, "dec.blocks.%d.", H, Q, K, Fd, 0,
                                "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", w.lm.dec_layers);
  w.lm.output_norm = b.bind("dec.output_norm.weight", Types::f32, {H});
  return b.ok ? TRANSCRIBE_STATUS_OK : kFail;
}

}  // namespace transcribe::voxtral
