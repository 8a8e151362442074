// The tensor set of a MOSS file, checked by name, type and extents.
#include <cstdio>
#include <string>

#include "blocks/audio_lm/graph_hparams.hpp"
#include "blocks/binder.hpp"
#include "core/log.hpp"
#include "moss/model.hpp"

namespace transcribe::moss {

namespace {

constexpr const char* kWho = "moss";
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
using blocks::Types;

}  // namespace

transcribe_status bind_weights(ggml_context* ctx, const MossHParams& hp, MossWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  constexpr auto kFail = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The binder collects failures in its ok flag, so many tensors can be bound in a row and tested
  // once. After a failure w may be partly filled and must not be used.
  blocks::Binder b{ctx, kWho};
  audio_lm::bind_whisper_encoder(b, hp.enc_d_model, hp.enc_num_mel_bins, hp.enc_ffn_dim, hp.enc_max_source_positions,
                                  hp.enc_n_layers, "enc.final_norm", w.enc);
  // Extents are listed in ggml's order, the fastest-running one first: {Ain, H} is a matrix of H
  // rows with Ain values each, taking adaptor input to the decoder's width.
  const int64_t Ain = hp.adaptor_input_dim, H = hp.dec_hidden, V = hp.dec_vocab_size, hd = hp.dec_head_dim;
  w.adaptor.fc1_w = b.bind("adaptor.fc1.weight", Types::matrix, {Ain, H});
  w.adaptor.fc1_b = b.bind("adaptor.fc1.bias", Types::f32, {H});
  w.adaptor.fc2_w = b.bind("adaptor.fc2.weight", Types::matrix, {H, H});
  w.adaptor.fc2_b = b.bind("adaptor.fc2.bias", Types::f32, {H});
  w.adaptor.norm_w = b.bind("adaptor.norm_out.weight", Types::f32, {H});
  w.adaptor.norm_b = b.bind("adaptor.norm_out.bias", Types::f32, {H});
  if (!b.ok) return kFail;
  // The table's presence and shape are checked by hand first, which gives messages with the actual
  // and expected extents; the bind afterwards checks its type.
  ggml_tensor* t = gguf::take_tensor(ctx, "dec.token_embd.weight");
  if (t == nullptr) {
    log_printf(kErr, "moss: missing tensor \"dec.token_embd.weight\"");
    return kFail;
  }
  if (t->ne[0] != H || t->ne[1] != V || t->ne[2] != 1 || t->ne[3] != 1) {
    log_printf(kErr, "moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
               static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(H),
               static_cast<long long>(V));
    return kFail;
  }
  // Rows are gathered by id and the table is the head: a type neither reads would abort in ggml.
  w.lm.token_embd = b.bind("dec.token_embd.weight", Types::matrix, {H, V});
  // Query and key/value widths differ when heads share keys: 16 heads of 64 give Q = 1024, 4
  // key/value heads give K = 256.
  const int64_t Q = static_cast<int64_t>(hp.dec_n_heads) * hd, K = static_cast<int64_t>(hp.dec_n_kv_heads) * hd;
  const int64_t Fd = hp.dec_intermediate;
  // The layer entries must exist before the call below fills them.
  w.lm.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  audio_lm::bind_decoder_layers(b, "dec.blocks.%d.", H, Q, K, Fd, hd,
                                "moss: ffn gate/up dtype mismatch at layer %d", w.lm.dec_layers);
  w.lm.output_norm = b.bind("dec.output_norm.weight", Types::f32, {H});
  return b.ok ? TRANSCRIBE_STATUS_OK : kFail;
}

}  // namespace transcribe::moss
