/*
 * Looks up a Whisper model's tensors by name and shape, stores the pointers in WhisperWeights, and
 * selects the matrices that go into the grouped Q8_0 layout. bind_weights has to run first, since
 * the other functions work from the pointers it stores. step_weight_slots is the single list of
 * decoder matrices to regroup, and both adopt_grouped_weight and group_step_weights draw on it, so
 * a change there affects both. Only the adopting path takes in encoder matrices as well.
 */
#include <algorithm>
#include <cstdio>

#include "core/weights.hpp"
#include "kernels/q8_groups.hpp"
#include "whisper/types.hpp"

namespace transcribe::whisper {
namespace {

using Kind = gguf::TensorKind;
using Binder = gguf::TensorBinder;

}  // namespace

// Binds in batches and checks b.ok after each one. On failure w keeps whatever was assigned up to
// then, so it is usable only after TRANSCRIBE_STATUS_OK.
transcribe_status bind_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // One width D, read from the encoder's setting, serves the decoder's shapes too; only the
    // feed-forward widths Fe and Fd are separate.
    const int64_t D = hp.enc_d_model, Fe = hp.enc_ffn_dim, Fd = hp.dec_ffn_dim, M = hp.enc_num_mel_bins,
                  N = hp.n_fft, S = hp.enc_max_source_positions, T = hp.dec_max_target_positions,
                  V = hp.dec_vocab_size;
    Binder b{ctx, "whisper"};
    const Kind f32 = Kind::f32, mat = Kind::matrix;
    // Shapes are in ggml's order, innermost dimension first. A real transform of N samples has N /
    // 2 + 1 bins, so an n_fft of 400 expects 201 by M.
    w.mel_filterbank = b.get("frontend.mel_filterbank", f32, {N / 2 + 1, M});
    w.window = b.get("frontend.window", f32, {N});
    // Kernel width 3, then input and output channels: the first convolution takes the M mel bins
    // to D, the second keeps D.
    w.conv0_w = b.get("enc.conv.0.weight", Kind::f32_f16, {3, M, D});
    w.conv0_b = b.get("enc.conv.0.bias", f32, {D});
    w.conv1_w = b.get("enc.conv.1.weight", Kind::f32_f16, {3, D, D});
    w.conv1_b = b.get("enc.conv.1.bias", f32, {D});
    w.enc_pos_emb = b.get("enc.pos_emb.weight", f32, {D, S});
    w.enc_final_norm_w = b.get("enc.final_norm.weight", f32, {D});
    w.enc_final_norm_b = b.get("enc.final_norm.bias", f32, {D});
    if (!b.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // Replaces any layers from an earlier call with empty records, so no old pointer survives a
    // second binding.
    w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
    for (int l = 0; l < hp.enc_n_layers; ++l) {
        EncoderLayer& L = w.enc_layers[l];
        L.attn_norm_w = b.layer("enc.blocks.%d.norm_attn.weight", l, f32, {D});
        L.attn_norm_b = b.layer("enc.blocks.%d.norm_attn.bias", l, f32, {D});
        L.q_w = b.layer("enc.blocks.%d.attn.q.weight", l, mat, {D, D});
        L.q_b = b.layer("enc.blocks.%d.attn.q.bias", l, f32, {D});
        // Whisper's key projection has no bias, so none is looked up; query, value and output each
        // have one.
        L.k_w = b.layer("enc.blocks.%d.attn.k.weight", l, mat, {D, D});
        L.v_w = b.layer("enc.blocks.%d.attn.v.weight", l, mat, {D, D});
        L.v_b = b.layer("enc.blocks.%d.attn.v.bias", l, f32, {D});
        L.out_w = b.layer("enc.blocks.%d.attn.out.weight", l, mat, {D, D});
        L.out_b = b.layer("enc.blocks.%d.attn.out.bias", l, f32, {D});
        L.ffn_norm_w = b.layer("enc.blocks.%d.norm_ffn.weight", l, f32, {D});
        L.ffn_norm_b = b.layer("enc.blocks.%d.norm_ffn.bias", l, f32, {D});
        // The first matrix widens D to Fe and the second brings it back, which is why their biases
        // differ in length.
        L.fc1_w = b.layer("enc.blocks.%d.ffn.fc1.weight", l, mat, {D, Fe});
        L.fc1_b = b.layer("enc.blocks.%d.ffn.fc1.bias", l, f32, {Fe});
        L.fc2_w = b.layer("enc.blocks.%d.ffn.fc2.weight", l, mat, {Fe, D});
        L.fc2_b = b.layer("enc.blocks.%d.ffn.fc2.bias", l, f32, {D});
        if (!b.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }

    // Whisper multiplies by this same matrix to get its logits, so no separate output matrix is
    // bound, and it is of the matrix kind like the projections.
    w.token_embd = b.get("dec.token_embd.weight", mat, {D, V});
    w.dec_pos_emb = b.get("dec.pos_emb.weight", f32, {D, T});
    w.dec_final_norm_w = b.get("dec.final_norm.weight", f32, {D});
    w.dec_final_norm_b = b.get("dec.final_norm.bias", f32, {D});
    if (!b.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // Resizing this vector invalidates the addresses step_weight_slots hands out, so slots taken
    // before a binding must not be used after it.
    w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        DecoderLayer& L = w.dec_layers[l];
        L.self_norm_w = b.layer("dec.blocks.%d.norm_self.weight", l, f32, {D});
        L.self_norm_b = b.layer("dec.blocks.%d.norm_self.bias", l, f32, {D});
        L.self_q_w = b.layer("dec.blocks.%d.self_attn.q.weight", l, mat, {D, D});
        L.self_q_b = b.layer("dec.blocks.%d.self_attn.q.bias", l, f32, {D});
        L.self_k_w = b.layer("dec.blocks.%d.self_attn.k.weight", l, mat, {D, D});
        L.self_v_w = b.layer("dec.blocks.%d.self_attn.v.weight", l, mat, {D, D});
        L.self_v_b = b.layer("dec.blocks.%d.self_attn.v.bias", l, f32, {D});
        L.self_out_w = b.layer("dec.blocks.%d.self_attn.out.weight", l, mat, {D, D});
        L.self_out_b = b.layer("dec.blocks.%d.self_attn.out.bias", l, f32, {D});
        L.cross_norm_w = b.layer("dec.blocks.%d.norm_cross.weight", l, f32, {D});
        L.cross_norm_b = b.layer("dec.blocks.%d.norm_cross.bias", l, f32, {D});
        L.cross_q_w = b.layer("dec.blocks.%d.cross_attn.q.weight", l, mat, {D, D});
        L.cross_q_b = b.layer("dec.blocks.%d.cross_attn.q.bias", l, f32, {D});
        // Keys and values are projected from the encoder's output, which is also D wide, so these
        // matrices are square like those of the self-attention.
        L.cross_k_w = b.layer("dec.blocks.%d.cross_attn.k.weight", l, mat, {D, D});
        L.cross_v_w = b.layer("dec.blocks.%d.cross_attn.v.weight", l, mat, {D, D});
        L.cross_v_b = b.layer("dec.blocks.%d.cross_attn.v.bias", l, f32, {D});
        L.cross_out_w = b.layer("dec.blocks.%d.cross_attn.out.weight", l, mat, {D, D});
        L.cross_out_b = b.layer("dec.blocks.%d.cross_attn.out.bias", l, f32, {D});
        L.ffn_norm_w = b.layer("dec.blocks.%d.norm_ffn.weight", l, f32, {D});
        L.ffn_norm_b = b.layer("dec.blocks.%d.norm_ffn.bias", l, f32, {D});
        L.fc1_w = b.layer("dec.blocks.%d.ffn.fc1.weight", l, mat, {D, Fd});
        L.fc1_b = b.layer("dec.blocks.%d.ffn.fc1.bias", l, f32, {Fd});
        L.fc2_w = b.layer("dec.blocks.%d.ffn.fc2.weight", l, mat, {Fd, D});
        L.fc2_b = b.layer("dec.blocks.%d.ffn.fc2.bias", l, f32, {D});
        if (!b.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Returns the addresses of the fields in w, not the tensors, so a caller can put another tensor in
// a slot. They hold only while w stays in place and dec_layers keeps its size.
std::vector<ggml_tensor**> step_weight_slots(WhisperWeights& w) {
    // The cross-attention's keys and values are projected from the encoder's
    // whole output, which ggml's batched product does best; they stay as read.
    std::vector<ggml_tensor**> slots{&w.token_embd};
    for (DecoderLayer& L : w.dec_layers)
        for (ggml_tensor** t : {&L.self_q_w, &L.self_k_w, &L.self_v_w, &L.self_out_w, &L.cross_q_w, &L.cross_out_w,
                                &L.fc1_w, &L.fc2_w})
            slots.push_back(t);
    // The null test comes first because the type is read through the pointer. A model whose
    // decoder matrices are all F16 or F32 ends with an empty list.
    std::erase_if(slots, [](ggml_tensor** t) { return *t == nullptr || (*t)->type != GGML_TYPE_Q8_0; });
    return slots;
}

// The list is built anew on each call and searched linearly. With 6 encoder and 6 decoder layers,
// the decoder all Q8_0, that is 1 + 6 * 8 + 6 * 6 = 85 pointers.
bool adopt_grouped_weight(WhisperWeights& w, ggml_tensor* t) {
    std::vector<ggml_tensor*> products;
    for (ggml_tensor** slot : step_weight_slots(w)) products.push_back(*slot);
    // Encoder matrices are added whatever their type, keys and values included; the type filter
    // above covers only the decoder's.
    for (const EncoderLayer& L : w.enc_layers)
        for (ggml_tensor* e : {L.q_w, L.k_w, L.v_w, L.out_w, L.fc1_w, L.fc2_w}) products.push_back(e);
    // The search comes first, so a tensor outside the list gives false without adopt_q8_grouped
    // being called on it.
    return std::find(products.begin(), products.end(), t) != products.end() && graph::adopt_q8_grouped(t);
}

// Passes on the tensors and not their slots, so w points to the same tensors afterwards. Encoder
// matrices are not part of this list.
void group_step_weights(WhisperWeights& w) {
    std::vector<ggml_tensor*> weights;
    for (ggml_tensor** slot : step_weight_slots(w)) weights.push_back(*slot);
    graph::group_q8_rows_many({weights.begin(), weights.end()}, weights);
}

}  // namespace transcribe::whisper
