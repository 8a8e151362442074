// The tensor set of a Granite Speech file, checked by name, type and extents.
#include <cstdio>
#include <string>

#include "blocks/binder.hpp"
#include "core/log.hpp"
#include "granite/model.hpp"

namespace transcribe::granite {

namespace {

using blocks::Types;

}  // namespace

// Looks up the weight tensors by name and checks type and extents against sizes derived from the
// hyperparameters, in the order encoder, projector, decoder. The binder's ok flag carries a
// failure through the whole function: block lists stay empty, loops stop early, and the single
// status at the end reports it. Extents follow ggml's order with the innermost dimension first, so
// a matrix is listed as input width, then output width, and its bias has the output width. After
// an error w may be partly filled and must not be used.
transcribe_status bind_weights(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  blocks::Binder b{ctx, "granite"};
  // The attention width A is derived from the heads and need not equal H: 8 heads of 128 give
  // 1024. One factor is widened first so that the product is computed in 64 bits.
  const int64_t H = hp.enc_hidden, A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t M = hp.enc_feedforward_mult, C = static_cast<int64_t>(hp.enc_hidden) * hp.enc_conv_expansion;
  const int64_t K = hp.enc_conv_kernel_size, P = hp.enc_max_pos_emb, O = hp.enc_output_dim;
  w.input_linear_w = b.bind("enc.input_linear.weight", Types::matrix, {hp.enc_input_dim, H});
  w.input_linear_b = b.bind("enc.input_linear.bias", Types::f32, {H});
  w.ctc_proj_w = b.bind("enc.ctc_proj.weight", Types::matrix, {H, O});
  w.ctc_proj_b = b.bind("enc.ctc_proj.bias", Types::f32, {O});
  // The bypass has the extents of ctc_proj swapped, so the O-wide output can be brought back to
  // the encoder's width H.
  w.ctc_bypass_w = b.bind("enc.ctc_bypass.weight", Types::matrix, {O, H});
  w.ctc_bypass_b = b.bind("enc.ctc_bypass.bias", Types::f32, {H});
  // The list is sized before the loop because the loop holds references into it. After an earlier
  // failure it stays empty.
  w.enc_blocks.assign(b.ok ? static_cast<size_t>(hp.enc_n_layers) : 0, {});
  for (size_t i = 0; i < w.enc_blocks.size() && b.ok; ++i) {
    GraniteEncoderBlock& e = w.enc_blocks[i];
    const std::string p = blocks::numbered("enc.blocks.%d.", static_cast<int32_t>(i));
    // The lambdas capture the block's prefix by reference, so they are made anew in each pass.
    auto vec = [&](const char* s, int64_t n) { return b.bind(p + s, Types::f32, {n}); };
    auto mat = [&](const char* s, int64_t in, int64_t out) { return b.bind(p + s, Types::matrix, {in, out}); };
    e.norm_ff1_w = vec("norm_ff1.weight", H), e.norm_ff1_b = vec("norm_ff1.bias", H);
    e.ff1_up_w = mat("ff1.up.weight", H, H * M), e.ff1_up_b = vec("ff1.up.bias", H * M);
    e.ff1_down_w = mat("ff1.down.weight", H * M, H), e.ff1_down_b = vec("ff1.down.bias", H);
    e.norm_attn_w = vec("norm_attn.weight", H), e.norm_attn_b = vec("norm_attn.bias", H);
    e.attn_q_w = mat("attn.q.weight", H, A);
    // Keys and values share one matrix, hence twice the width: with A = 1024 it has 2048 outputs.
    e.attn_kv_w = mat("attn.kv.weight", H, 2 * A);
    e.attn_out_w = mat("attn.out.weight", A, H), e.attn_out_b = vec("attn.out.bias", H);
    // One row for each relative distance from -P to P: P = 512 gives 1025 rows.
    e.rel_pos_emb = mat("attn.rel_pos_emb.weight", hp.enc_head_dim, 2 * P + 1);
    e.norm_conv_w = vec("norm_conv.weight", H), e.norm_conv_b = vec("norm_conv.bias", H);
    // Convolution kernels have three extents: width, input channels, output channels. This one has
    // width 1 and puts out 2 * C channels, while the depthwise kernel that follows covers C, half
    // as many.
    e.pw1_w = b.bind(p + "conv.pointwise1.weight", Types::f32_f16, {1, H, 2 * C});
    e.pw1_b = vec("conv.pointwise1.bias", 2 * C);
    // The middle extent is 1 because a depthwise kernel sees a single input channel for each of
    // its C outputs.
    e.dw_w = b.bind(p + "conv.depthwise.weight", Types::f32_f16, {K, 1, C});
    e.bn_w = vec("conv.bn.weight", C), e.bn_b = vec("conv.bn.bias", C);
    e.bn_mean = vec("conv.bn.running_mean", C), e.bn_var = vec("conv.bn.running_var", C);
    e.pw2_w = b.bind(p + "conv.pointwise2.weight", Types::f32_f16, {1, C, H});
    e.pw2_b = vec("conv.pointwise2.bias", H);
    e.norm_ff2_w = vec("norm_ff2.weight", H), e.norm_ff2_b = vec("norm_ff2.bias", H);
    e.ff2_up_w = mat("ff2.up.weight", H, H * M), e.ff2_up_b = vec("ff2.up.bias", H * M);
    e.ff2_down_w = mat("ff2.down.weight", H * M, H), e.ff2_down_b = vec("ff2.down.bias", H);
    e.norm_post_w = vec("norm_post.weight", H), e.norm_post_b = vec("norm_post.bias", H);
  }
  const int64_t Pj = hp.prj_hidden, E = hp.prj_encoder_hidden_size, I = hp.prj_intermediate, D = hp.dec_hidden_size;
  // The 3 is fixed here and not read from the hyperparameters, so a file with another number of
  // query rows does not match.
  w.query = b.bind("proj.query", Types::matrix, {Pj, 3, 1});
  // Maps the projector width to the decoder width D, so that audio rows can stand in the prompt
  // beside token embeddings.
  w.proj_linear_w = b.bind("proj.linear.weight", Types::matrix, {Pj, D});
  w.proj_linear_b = b.bind("proj.linear.bias", Types::f32, {D});
  w.query_norm_w = b.bind("proj.qformer.final_norm.weight", Types::f32, {Pj});
  w.query_norm_b = b.bind("proj.qformer.final_norm.bias", Types::f32, {Pj});
  w.qformer.assign(b.ok ? static_cast<size_t>(hp.prj_n_layers) : 0, {});
  for (size_t i = 0; i < w.qformer.size() && b.ok; ++i) {
    GraniteQFormerBlock& q = w.qformer[i];
    const std::string p = blocks::numbered("proj.qformer.blocks.%d.", static_cast<int32_t>(i));
    auto vec = [&](const char* s, int64_t n) { return b.bind(p + s, Types::f32, {n}); };
    auto mat = [&](const char* s, int64_t in, int64_t out) { return b.bind(p + s, Types::matrix, {in, out}); };
    q.sa_q_w = mat("self_attn.q.weight", Pj, Pj), q.sa_q_b = vec("self_attn.q.bias", Pj);
    q.sa_k_w = mat("self_attn.k.weight", Pj, Pj), q.sa_k_b = vec("self_attn.k.bias", Pj);
    q.sa_v_w = mat("self_attn.v.weight", Pj, Pj), q.sa_v_b = vec("self_attn.v.bias", Pj);
    q.sa_out_w = mat("self_attn.out.weight", Pj, Pj), q.sa_out_b = vec("self_attn.out.bias", Pj);
    q.norm_sa_w = vec("norm_self_attn.weight", Pj), q.norm_sa_b = vec("norm_self_attn.bias", Pj);
    q.ca_q_w = mat("cross_attn.q.weight", Pj, Pj), q.ca_q_b = vec("cross_attn.q.bias", Pj);
    // Keys and values of the cross attention read encoder rows, so their input width is E; queries
    // come from the projector's own rows and use Pj.
    q.ca_k_w = mat("cross_attn.k.weight", E, Pj), q.ca_k_b = vec("cross_attn.k.bias", Pj);
    q.ca_v_w = mat("cross_attn.v.weight", E, Pj), q.ca_v_b = vec("cross_attn.v.bias", Pj);
    q.ca_out_w = mat("cross_attn.out.weight", Pj, Pj), q.ca_out_b = vec("cross_attn.out.bias", Pj);
    q.norm_ca_w = vec("norm_cross_attn.weight", Pj), q.norm_ca_b = vec("norm_cross_attn.bias", Pj);
    q.ffn_up_w = mat("ffn.up.weight", Pj, I), q.ffn_up_b = vec("ffn.up.bias", I);
    q.ffn_down_w = mat("ffn.down.weight", I, Pj), q.ffn_down_b = vec("ffn.down.bias", Pj);
    q.norm_ffn_w = vec("norm_ffn.weight", Pj), q.norm_ffn_b = vec("norm_ffn.bias", Pj);
  }
  const int64_t Q = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
  // Key and value widths count only the kv heads, which may be fewer than the query heads: 32
  // heads and 8 kv heads of 128 give Q = 4096 and V = 1024.
  const int64_t V = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim, F = hp.dec_intermediate_size;
  w.lm.token_embd = b.bind("dec.token_embd.weight", Types::matrix, {D, hp.dec_vocab_size});
  w.lm.dec_layers.assign(b.ok ? static_cast<size_t>(hp.dec_n_layers) : 0, {});
  audio_lm::bind_decoder_layers(b, "dec.blocks.%d.", D, Q, V, F, 0,
                                "granite: ffn gate/up dtype mismatch at dec layer %d", w.lm.dec_layers);
  w.lm.output_norm = b.bind("dec.output_norm.weight", Types::f32, {D});
  // With tied embeddings no separate output matrix is looked up and the pointer stays null, so
  // code that builds the head must test for that and use token_embd.
  w.lm.output = hp.dec_tie_word_embeddings ? nullptr : b.bind("dec.output.weight", Types::matrix, {D, hp.dec_vocab_size});
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace transcribe::granite
