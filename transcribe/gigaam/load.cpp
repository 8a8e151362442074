// Loading a GigaAM file: keys, tensors, host copies of the head and the
// front-end tables; sessions and teardown.
#include <cstdio>
#include <memory>

#include "blocks/fastconformer/hparams.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "gigaam/arch.hpp"
#include "gigaam/model.hpp"

namespace transcribe::gigaam {

namespace {

// Passed to both the weight loader and the tensor binder below.
constexpr const char* kWho = "gigaam";
using gguf::TensorKind;

// Fills one encoder block's weight pointers from the file. Shapes are listed innermost dimension
// first, as ggml stores them, so {d, f} is a matrix of f rows that takes d inputs to f outputs.
// Nothing is returned: a failed lookup shows up in b.ok, which bind_weights tests before each
// block and once more at its end.
void bind_block(gguf::TensorBinder& b, int l, const HParams& hp, conformer::LayerWeights& w) {
  const int64_t d = hp.d_model, f = hp.d_ff;
  auto get = [&](const char* suffix, TensorKind kind, std::initializer_list<int64_t> shape) {
    char name[128];
    // With l = 3 and the suffix "attn.linear_q.weight" the key is
    // "enc.blocks.3.attn.linear_q.weight". The suffixes are part of the file format and have to
    // match the names stored there exactly.
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", l, suffix);
    return b.get(name, kind, shape);
  };
  w.norm_ff1_w = get("norm_ff1.weight", TensorKind::f32, {d});
  w.norm_ff1_b = get("norm_ff1.bias", TensorKind::f32, {d});
  w.ff1_w1 = get("ff1.linear1.weight", TensorKind::matrix, {d, f});
  w.ff1_b1 = get("ff1.linear1.bias", TensorKind::f32, {f});
  w.ff1_w2 = get("ff1.linear2.weight", TensorKind::matrix, {f, d});
  w.ff1_b2 = get("ff1.linear2.bias", TensorKind::f32, {d});
  w.norm_conv_w = get("norm_conv.weight", TensorKind::f32, {d});
  w.norm_conv_b = get("norm_conv.bias", TensorKind::f32, {d});
  // A kernel of width 1 with d inputs and 2 * d outputs. The depthwise kernel and the second
  // pointwise one both work on d channels, so the graph has to halve the channels again straight
  // after this layer.
  w.pw1_w = get("conv.pointwise1.weight", TensorKind::f32_f16, {1, d, 2 * d});
  w.pw1_b = get("conv.pointwise1.bias", TensorKind::f32, {2 * d});
  // One input channel per filter and d filters, which is the depthwise layout: each channel is
  // convolved on its own.
  w.dw_w = get("conv.depthwise.weight", TensorKind::f32_f16, {hp.conv_kernel, 1, d});
  w.dw_b = get("conv.depthwise.bias", TensorKind::f32, {d});
  // Exactly one of the two normalisations is bound, chosen by the same flag the hyperparameters
  // carry; a file holds either the folded scale and shift or the layer norm's weight and bias.
  if (hp.conv_batch_norm) {
    // Folded by the converter: x * scale + shift per channel.
    w.bn_scale = get("conv.bn.scale", TensorKind::f32, {d});
    w.bn_shift = get("conv.bn.shift", TensorKind::f32, {d});
  } else {
    w.conv_ln_w = get("conv.ln.weight", TensorKind::f32, {d});
    w.conv_ln_b = get("conv.ln.bias", TensorKind::f32, {d});
  }
  w.pw2_w = get("conv.pointwise2.weight", TensorKind::f32_f16, {1, d, d});
  w.pw2_b = get("conv.pointwise2.bias", TensorKind::f32, {d});
  w.norm_att_w = get("norm_attn.weight", TensorKind::f32, {d});
  w.norm_att_b = get("norm_attn.bias", TensorKind::f32, {d});
  w.wq = get("attn.linear_q.weight", TensorKind::matrix, {d, d});
  w.bq = get("attn.linear_q.bias", TensorKind::f32, {d});
  w.wk = get("attn.linear_k.weight", TensorKind::matrix, {d, d});
  w.bk = get("attn.linear_k.bias", TensorKind::f32, {d});
  w.wv = get("attn.linear_v.weight", TensorKind::matrix, {d, d});
  w.bv = get("attn.linear_v.bias", TensorKind::f32, {d});
  w.wo = get("attn.linear_out.weight", TensorKind::matrix, {d, d});
  w.bo = get("attn.linear_out.bias", TensorKind::f32, {d});
  w.norm_ff2_w = get("norm_ff2.weight", TensorKind::f32, {d});
  w.norm_ff2_b = get("norm_ff2.bias", TensorKind::f32, {d});
  w.ff2_w1 = get("ff2.linear1.weight", TensorKind::matrix, {d, f});
  w.ff2_b1 = get("ff2.linear1.bias", TensorKind::f32, {f});
  w.ff2_w2 = get("ff2.linear2.weight", TensorKind::matrix, {f, d});
  w.ff2_b2 = get("ff2.linear2.bias", TensorKind::f32, {d});
  w.norm_out_w = get("norm_out.weight", TensorKind::f32, {d});
  w.norm_out_b = get("norm_out.bias", TensorKind::f32, {d});
}

// Copies just the tensors of the head that is in use, since the decoders run on the host and read
// plain float vectors. It must follow the weight load, when the tensors have their data. With a
// CTC head the transducer vectors are left untouched.
void copy_decoder_weights_to_host(const Weights& w, const HParams& hp, HostDecoderWeights& h) {
  if (hp.head_kind == kCtc) {
    tensor_to_host_floats(w.ctc_w, h.ctc_w);
    tensor_to_host_floats(w.ctc_b, h.ctc_b);
    return;
  }
  tensor_to_host_floats(w.pred_embed, h.embed);
  // The layer count comes from the bound vector, not from the hyperparameters, so the three host
  // lists have the same length as what was bound.
  const size_t n = w.lstm.size();
  h.wx.resize(n);
  h.wh.resize(n);
  h.bias.resize(n);
  for (size_t l = 0; l < n; ++l) {
    tensor_to_host_floats(w.lstm[l].wx, h.wx[l]);
    tensor_to_host_floats(w.lstm[l].wh, h.wh[l]);
    tensor_to_host_floats(w.lstm[l].bias, h.bias[l]);
  }
  tensor_to_host_floats(w.joint_enc_w, h.joint_enc_w);
  tensor_to_host_floats(w.joint_enc_b, h.joint_enc_b);
  tensor_to_host_floats(w.joint_pred_w, h.joint_pred_w);
  tensor_to_host_floats(w.joint_pred_b, h.joint_pred_b);
  tensor_to_host_floats(w.joint_out_w, h.joint_out_w);
  tensor_to_host_floats(w.joint_out_b, h.joint_out_b);
}

// Copies the sizes and the two stored tables into the struct that compute_log_mel reads, so
// computing features touches neither the backend nor the hyperparameters.
void init_host_mel_frontend(const Weights& w, const HParams& hp, HostMelFrontend& fe) {
  fe.n_mels = hp.num_mels;
  fe.n_fft = hp.n_fft;
  fe.win_length = hp.win_length;
  fe.hop_length = hp.hop_length;
  fe.center = hp.center;
  // The spectrum of a real signal is mirrored around its middle, so only n_fft / 2 + 1 bins are
  // kept: 161 for an n_fft of 320.
  fe.n_bins = hp.n_fft / 2 + 1;
  fe.window.assign(static_cast<size_t>(fe.win_length), 0.0f);
  // The tensor is bound as {n_bins, n_mels}, innermost first, so its bytes read in order are
  // n_mels rows of n_bins floats, the row-major layout the matrix product expects.
  fe.filterbank.assign(static_cast<size_t>(fe.n_bins) * static_cast<size_t>(fe.n_mels), 0.0f);
  if (w.window != nullptr) ggml_backend_tensor_get(w.window, fe.window.data(), 0, fe.window.size() * sizeof(float));
  if (w.mel_filterbank != nullptr)
    ggml_backend_tensor_get(w.mel_filterbank, fe.filterbank.data(), 0, fe.filterbank.size() * sizeof(float));
}

// Fills a fresh model in dependency order and stops at the first failing step. The hyperparameters
// come before the weights because tensor shapes are derived from them, and the host copies come
// last because they read loaded tensors.
transcribe_status load_into(GigaamModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  if (transcribe_status st = read_model_header(m, file, "gigaam-v3-e2e-rnnt", &fastconformer::set_capability_defaults);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = m.tokenizer_.load(file.gguf.get()); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = read_hparams(file.gguf.get(), m.hparams); st != TRANSCRIBE_STATUS_OK) return st;
  // Set after read_model_header, which is given the capability defaults. The value is in
  // milliseconds and has to agree with kTrainedSeconds in the run code, which warns past the same
  // 25 seconds.
  m.capabilities.max_audio_ms = 25000;
  if (transcribe_status st = load_family_weights(m, file, params, kWho); st != TRANSCRIBE_STATUS_OK)
    return st;
  copy_decoder_weights_to_host(m.weights, m.hparams, m.host);
  init_host_mel_frontend(m.weights, m.hparams, m.mel);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Looks up every tensor the hyperparameters call for and checks kind and shape on the way. The
// hyperparameters must be filled in already. Failures collect in the binder, so one status at the
// end covers them all.
transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const int64_t d = hp.d_model, k = hp.subs_kernel_size;
  gguf::TensorBinder b{ctx, kWho};
  w.mel_filterbank = b.get("frontend.mel_filterbank", TensorKind::f32, {hp.n_fft / 2 + 1, hp.num_mels});
  w.window = b.get("frontend.window", TensorKind::f32, {hp.win_length});
  if (hp.subsampling == kConv2d) {
    w.pre_conv0_w = b.get("enc.pre_encode.conv.0.weight", TensorKind::f32_f16, {k, k, 1, d});
    w.pre_conv2_w = b.get("enc.pre_encode.conv.2.weight", TensorKind::f32_f16, {k, k, d, d});
    // The 2-D stem flattens d channels times the remaining mel bands into one vector per frame,
    // and this matrix projects it back to d.
    w.pre_out_w = b.get("enc.pre_encode.out.weight", TensorKind::matrix, {d * subsampled_bands(hp.num_mels), d});
    w.pre_out_b = b.get("enc.pre_encode.out.bias", TensorKind::f32, {d});
  } else {
    // Here the mel bands are the input channels, so the kernel slides over time alone and no
    // projection is needed afterwards.
    w.pre_conv0_w = b.get("enc.pre_encode.conv.0.weight", TensorKind::f32_f16, {k, hp.feat_in, d});
    w.pre_conv2_w = b.get("enc.pre_encode.conv.2.weight", TensorKind::f32_f16, {k, d, d});
  }
  w.pre_conv0_b = b.get("enc.pre_encode.conv.0.bias", TensorKind::f32, {d});
  w.pre_conv2_b = b.get("enc.pre_encode.conv.2.bias", TensorKind::f32, {d});
  // Sized before the loop because bind_block writes into the elements in place.
  w.blocks.assign(static_cast<size_t>(hp.n_layers), {});
  for (int l = 0; l < hp.n_layers && b.ok; ++l) bind_block(b, l, hp, w.blocks[static_cast<size_t>(l)]);
  if (hp.head_kind == kCtc) {
    w.ctc_w = b.get("head.ctc.weight", TensorKind::f32_f16, {1, d, hp.head_classes});
    w.ctc_b = b.get("head.ctc.bias", TensorKind::f32, {hp.head_classes});
  } else {
    const int64_t H = hp.pred_hidden, J = hp.joint_hidden;
    w.pred_embed = b.get("pred.embed.weight", TensorKind::matrix, {H, hp.pred_vocab});
    w.lstm.assign(static_cast<size_t>(hp.pred_layers), {});
    for (int l = 0; l < hp.pred_layers && b.ok; ++l) {
      LstmLayerWeights& L = w.lstm[static_cast<size_t>(l)];
      // The 4 * H outputs are the four LSTM gate blocks, computed together. The input width is H
      // for every layer, the first included, because the embedding rows are also H wide.
      L.wx = b.layer("pred.lstm.%d.Wx", l, TensorKind::matrix, {H, 4 * H});
      L.wh = b.layer("pred.lstm.%d.Wh", l, TensorKind::matrix, {H, 4 * H});
      L.bias = b.layer("pred.lstm.%d.bias", l, TensorKind::f32, {4 * H});
    }
    w.joint_enc_w = b.get("joint.enc.weight", TensorKind::matrix, {d, J});
    w.joint_enc_b = b.get("joint.enc.bias", TensorKind::f32, {J});
    w.joint_pred_w = b.get("joint.pred.weight", TensorKind::matrix, {H, J});
    w.joint_pred_b = b.get("joint.pred.bias", TensorKind::f32, {J});
    w.joint_out_w = b.get("joint.out.weight", TensorKind::matrix, {J, hp.joint_classes});
    w.joint_out_b = b.get("joint.out.bias", TensorKind::f32, {hp.joint_classes});
  }
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Always empties the output first, so a null tensor or a type that can't be converted yields an
// empty vector and never stale values. F32 data is read straight in; other types go through a raw
// byte copy and ggml's own converter.
void tensor_to_host_floats(const ggml_tensor* t, std::vector<float>& out) {
  out.clear();
  if (t == nullptr) return;
  const int64_t n = ggml_nelements(t);
  out.assign(static_cast<size_t>(n), 0.0f);
  if (n == 0) return;
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", t->name,
               ggml_type_name(t->type));
    out.clear();
    return;
  }
  // Sized by ggml_nbytes because quantised types pack several values into a block, so bytes can't
  // be derived from the element count alone. The read goes through the backend as the tensor may
  // live in device memory.
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  traits->to_float(raw.data(), out.data(), n);
}

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<GigaamModel>(file, arch_ops(), out, [&](GigaamModel& m) { return load_into(m, file, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return new_session<GigaamSession>(arch_ops(), model, params, out);
}

}  // namespace transcribe::gigaam
