// Loading a MedASR file: keys, tensors, batch-norm folding and the front end;
// sessions and teardown.
#include <cmath>
#include <cstdio>
#include <memory>

#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "frontend/mel_file.hpp"
#include "medasr/arch.hpp"
#include "medasr/model.hpp"

namespace transcribe::medasr {

namespace {

constexpr const char* kWho = "medasr";
using gguf::TensorKind;

// Copies a tensor to host memory through its backend, wherever its data lies. The byte count
// assumes four bytes an element, so it must only be given F32 tensors; the callers here pass ones
// bound as TensorKind::f32.
std::vector<float> read_back(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// Binds one block's tensors by name, with shapes in ggml's order, innermost first. The four
// batch-norm tensors go to bn instead of w, because the graph uses only the pair that
// fuse_batch_norm derives from them.
void bind_block(gguf::TensorBinder& b, int l, const HParams& hp, BlockWeights& w, RawBatchNorm& bn) {
  const int64_t h = hp.hidden, I = hp.intermediate;
  auto get = [&](const char* suffix, TensorKind kind, std::initializer_list<int64_t> shape) {
    char name[128];
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", l, suffix);
    return b.get(name, kind, shape);
  };
  w.norm_ff1 = get("norm_ff1.weight", TensorKind::f32, {h});
  w.ff1_up = get("ff1_up.weight", TensorKind::matrix, {h, I});
  w.ff1_down = get("ff1_down.weight", TensorKind::matrix, {I, h});
  w.norm_attn = get("norm_attn.weight", TensorKind::f32, {h});
  w.attn_q = get("attn_q.weight", TensorKind::matrix, {h, h});
  w.attn_k = get("attn_k.weight", TensorKind::matrix, {h, h});
  w.attn_v = get("attn_v.weight", TensorKind::matrix, {h, h});
  w.attn_o = get("attn_o.weight", TensorKind::matrix, {h, h});
  w.norm_conv = get("norm_conv.weight", TensorKind::f32, {h});
  // The first pointwise convolution puts out 2h channels while the depthwise one takes h; the
  // convolution module halves them in between.
  w.conv_pointwise1 = get("conv_pointwise1.weight", TensorKind::f32_f16, {1, h, 2 * h});
  w.conv_depthwise = get("conv_depthwise.weight", TensorKind::f32_f16, {hp.conv_kernel, 1, h});
  w.conv_pointwise2 = get("conv_pointwise2.weight", TensorKind::f32_f16, {1, h, h});
  bn.weight = get("conv_bn.weight", TensorKind::f32, {h});
  bn.bias = get("conv_bn.bias", TensorKind::f32, {h});
  bn.mean = get("conv_bn.running_mean", TensorKind::f32, {h});
  bn.var = get("conv_bn.running_var", TensorKind::f32, {h});
  w.norm_ff2 = get("norm_ff2.weight", TensorKind::f32, {h});
  w.ff2_up = get("ff2_up.weight", TensorKind::matrix, {h, I});
  w.ff2_down = get("ff2_down.weight", TensorKind::matrix, {I, h});
  w.norm_post = get("norm_post.weight", TensorKind::f32, {h});
}

// The mel-major bank the front end takes, from the file's bin-major rows.
std::vector<float> mel_major(const std::vector<float>& bin_major, int32_t n_bins, int32_t n_mels) {
  // A transpose: with 257 bins and 128 mels, bin 2 of mel 3 moves from 2 * 128 + 3 = 259 to 3 *
  // 257 + 2 = 773. bin_major must hold n_bins * n_mels values, as the shape bound in bind_weights
  // gives.
  std::vector<float> out(bin_major.size());
  for (int32_t k = 0; k < n_bins; ++k)
    for (int32_t m = 0; m < n_mels; ++m)
      out[static_cast<size_t>(m) * n_bins + k] = bin_major[static_cast<size_t>(k) * n_mels + m];
  return out;
}

void set_capability_defaults(transcribe_model& m) {
  m.capabilities.sample_rate = 16000;
  m.capabilities.lang_detect = false;
  m.capabilities.streaming = false;
  m.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  m.features |= uint64_t{1} << 3;
}

// Fills m in a fixed order: header and tokenizer, then hyperparameters, which give the tensor
// shapes, then weights, then the batch-norm fold and front end, which read loaded tensors back.
// The first failure ends it and its status is returned.
transcribe_status load_into(MedAsrModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
  if (transcribe_status st = read_model_header(m, file, "medasr", &set_capability_defaults);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = m.tokenizer_.load(file.gguf.get()); st != TRANSCRIBE_STATUS_OK) return st;
  // A reference, not a copy, so it shows the values that read_hparams fills in on the next line.
  const HParams& hp = m.hparams;
  if (transcribe_status st = read_hparams(file.gguf.get(), m.hparams); st != TRANSCRIBE_STATUS_OK) return st;
  m.capabilities.max_audio_ms = max_audio_ms(hp);
  std::vector<RawBatchNorm> raw_bn;
  // Binding runs as a callback inside load_weights, and m.weights_ctx is looked up when it is
  // called, not when the lambda is made. raw_bn is filled on the way and is of use only for the
  // fold below.
  if (transcribe_status st =
          load_weights(m, file, params, kWho, [&] { return bind_weights(m.weights_ctx.get(), hp, m.weights, raw_bn); });
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // This has to follow load_weights, since it reads tensor data and not just shapes.
  if (transcribe_status st = fuse_batch_norm(hp, raw_bn, m.weights); st != TRANSCRIBE_STATUS_OK) return st;
  MelFrontendConfig cfg = mel_config(hp);
  // The assignments from here on override what mel_config set. The padding mode, window name and
  // normalisation are fixed for this model, whatever the file's keys say.
  cfg.pre_emphasis = 0.0f;
  cfg.f_min = hp.mel_lower_hz;
  cfg.f_max = hp.mel_upper_hz;
  cfg.pad_mode = "none";
  cfg.window = "hann_symmetric";
  cfg.normalize = "none";
  cfg.log_clamp_min = hp.log_clamp_min;
  // The window and filterbank come from the file's own tensors.
  cfg.window_table = read_back(m.weights.window);
  // A real transform of n_fft samples has n_fft / 2 + 1 bins: 257 for 512. The file's rows run
  // over mels within a bin, hence the transpose.
  cfg.filterbank = mel_major(read_back(m.weights.mel_filterbank), hp.n_fft / 2 + 1, hp.num_mels);
  m.frontend = std::make_unique<MelFrontend>(std::move(cfg));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Looks up each tensor the model needs and records its pointer; the tensors stay the property of
// ctx. hp must have passed read_hparams, as the shapes are computed from it.
transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w, std::vector<RawBatchNorm>& raw_bn) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const int64_t h = hp.hidden, k = hp.sub_kernel, C = hp.sub_channels;
  gguf::TensorBinder b{ctx, kWho};
  w.mel_filterbank = b.get("frontend.mel_filterbank", TensorKind::f32, {hp.num_mels, hp.n_fft / 2 + 1});
  w.window = b.get("frontend.window", TensorKind::f32, {hp.win_length});
  w.dense_0_w = b.get("enc.subsampling.dense_0.weight", TensorKind::matrix, {hp.num_mel_bins, h});
  w.dense_0_b = b.get("enc.subsampling.dense_0.bias", TensorKind::f32, {h});
  w.conv_0_w = b.get("enc.subsampling.conv_0.weight", TensorKind::f32_f16, {k, h, h});
  w.conv_0_b = b.get("enc.subsampling.conv_0.bias", TensorKind::f32, {h});
  w.conv_1_w = b.get("enc.subsampling.conv_1.weight", TensorKind::f32_f16, {k, h, C});
  w.conv_1_b = b.get("enc.subsampling.conv_1.bias", TensorKind::f32, {C});
  w.dense_1_w = b.get("enc.subsampling.dense_1.weight", TensorKind::matrix, {C, h});
  w.dense_1_b = b.get("enc.subsampling.dense_1.bias", TensorKind::f32, {h});
  // Both lists get their full size before the loop, which hands out references to their elements.
  w.blocks.assign(static_cast<size_t>(hp.n_layers), {});
  raw_bn.assign(static_cast<size_t>(hp.n_layers), {});
  // Stops at the first block with a failed lookup; b.ok keeps the failure for the return below.
  for (int l = 0; l < hp.n_layers && b.ok; ++l)
    bind_block(b, l, hp, w.blocks[static_cast<size_t>(l)], raw_bn[static_cast<size_t>(l)]);
  w.out_norm_w = b.get("enc.out_norm.weight", TensorKind::f32, {h});
  // Kept as a width-1 convolution, the shape it has in the file; build_encoder_graph reshapes it
  // to a matrix.
  w.ctc_proj_w = b.get("ctc.proj.weight", TensorKind::f32_f16, {1, h, hp.vocab_size});
  w.ctc_proj_b = b.get("ctc.proj.bias", TensorKind::f32, {hp.vocab_size});
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Folds inference-time batch norm, (x - mean) / sqrt(var + eps) * weight + bias, into x * scale +
// shift for each channel, so that the graph needs one multiplication and one addition. The
// tensors' data must already be loaded.
transcribe_status fuse_batch_norm(const HParams& hp, std::vector<RawBatchNorm>& raw_bn, Weights& w) {
  if (hp.n_layers < 1 || hp.hidden < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (raw_bn.size() != static_cast<size_t>(hp.n_layers))
    return gguf::refuse("medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", raw_bn.size(), hp.n_layers);
  const auto H = static_cast<size_t>(hp.hidden);
  w.bn_scale.assign(raw_bn.size(), std::vector<float>(H, 0.0f));
  w.bn_shift.assign(raw_bn.size(), std::vector<float>(H, 0.0f));
  for (size_t l = 0; l < raw_bn.size(); ++l) {
    const RawBatchNorm& r = raw_bn[l];
    if (r.weight == nullptr || r.bias == nullptr || r.mean == nullptr || r.var == nullptr)
      return gguf::refuse("medasr fuse_batch_norm: missing raw BN tensor at layer %d", static_cast<int>(l));
    const std::vector<float> g = read_back(r.weight), b = read_back(r.bias), mu = read_back(r.mean),
                             var = read_back(r.var);
    for (size_t c = 0; c < H; ++c) {
      // With weight 2, bias 1, mean 3 and variance 4, scale is about 1 and shift about 1 - 3 = -2.
      // The small constant keeps a channel of zero variance from dividing by zero, and it is part
      // of the result, so changing it changes the model's output.
      w.bn_scale[l][c] = g[c] / std::sqrt(var[c] + 1e-5f);
      w.bn_shift[l][c] = b[c] - mu[c] * w.bn_scale[l][c];
    }
  }
  // Drops only pointers, not tensors. A second call with the emptied list is refused by the size
  // check above.
  raw_bn.clear();
  return TRANSCRIBE_STATUS_OK;
}

// load_model supplies the model object and handles out; the lambda does the work particular to
// this architecture.
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
  return load_model<MedAsrModel>(file, arch_ops(), out, [&](MedAsrModel& m) { return load_into(m, file, params); });
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return new_session<MedAsrSession>(arch_ops(), model, params, out);
}

}  // namespace transcribe::medasr
