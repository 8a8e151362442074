/*
 * Builds the encoder graph and computes the tables that feed its position and chunk-mask inputs.
 * Features pass through the subsampling front end, an optional family extension, the conformer
 * blocks and an optional head, and the EncoderGraph records the inputs, the stages worth dumping
 * and the final graph. The build only declares inputs: the caller allocates the graph and then
 * fills those that are not null. Sizes must agree between the two steps, since the position table
 * and the masks follow the frame count T after subsampling.
 */
#include "blocks/fastconformer/encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "blocks/conformer.hpp"
#include "blocks/dump.hpp"
#include "blocks/graph.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"

namespace transcribe::fastconformer {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// Called by the block builder for each stage of block 0, with the EncoderGraph as `user`. The
// positions in the two tables are also the indices of `block0`, so the three must keep one order;
// an unknown stage is ignored.
void record_block0_stage(void* user, const char* stage, ggml_tensor* t) {
  auto* g = static_cast<EncoderGraph*>(user);
  static const char* const stages[] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};
  static const char* const names[] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2",
                                      "enc.block.0.out"};
  for (int i = 0; i < 5; ++i) {
    if (std::strcmp(stage, stages[i]) != 0) continue;
    ggml_set_name(t, names[i]);
    debug::mark_output(t);
    g->block0[i] = t;
  }
}

}  // namespace

ggml_tensor* input(ggml_context* ctx, const char* name, ggml_type type, int64_t a, int64_t b, int64_t c, int64_t d) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// The device description only sets defaults, which the environment variables can override. A null
// device counts as neither Vulkan nor Metal.
EncoderSwitches encoder_switches(const char* device, const HParams& hp) {
  const bool vulkan = device != nullptr && std::strstr(device, "Vulkan") != nullptr;
  const bool metal = device != nullptr && (std::strstr(device, "Metal") != nullptr || std::strstr(device, "metal") != nullptr);
  EncoderSwitches sw;
  sw.direct_pw = env::flag_or_default("TRANSCRIBE_CONV_DIRECT_PW", "TRANSCRIBE_CONV_NO_DIRECT_PW", !vulkan);
  sw.direct_dw = env::flag_or_default("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  // Reads the same two variables as direct_dw but with another default: on Metal with neither set,
  // the blocks use the direct depthwise kernel and the front end does not.
  sw.front_dw = env::flag_or_default("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !metal);
  sw.causal = hp.att_context_style == AttContextStyle::chunked_limited;
  // The override function takes an encoder and a decoder switch; this encoder has no use for the
  // second.
  bool unused = true;
  sw.flash = true;
  env::apply_flash_overrides(sw.flash, unused);
  return sw;
}

// Session values are shifted by one against the graph's: 1 becomes 0 (F32), 2 becomes 1 (F16), and
// others leave the choice to the block builder.
int32_t kv_type_for(int32_t session_kv_type) {
  if (session_kv_type == 1) return 0;
  if (session_kv_type == 2) return 1;
  return conformer::kFlashKvAuto;
}

// The style with a right context is chunked only when a window geometry is given; without one, the
// graph uses the plain left and right limits.
bool chunked_mode(const HParams& hp, const ChunkGeometry* geometry) {
  return hp.att_context_style == AttContextStyle::chunked_limited ||
         (hp.att_context_style == AttContextStyle::chunked_limited_with_rc && geometry != nullptr);
}

void build_encoder_graph(EncoderGraph& g, ggml_context* ctx, const Weights& w, const HParams& hp,
                         int32_t n_mel_frames, int32_t kv_type, const char* device, const ChunkGeometry* geometry,
                         int32_t batch, bool batch_masks, const EncoderExtension* extension, bool blas_products) {
  // Clears results of an earlier build. `graph` is set last, so a null `graph` marks a failed
  // build even when some inputs were already created.
  g = EncoderGraph{};
  if (ctx == nullptr || n_mel_frames < 1) {
    log_printf(kErr, "parakeet encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx), n_mel_frames);
    return;
  }
  if (hp.subsampling_factor != 8) {
    log_printf(kErr, "parakeet encoder: unsupported subsampling_factor=%d (only 8 implemented)", hp.subsampling_factor);
    return;
  }
  if (hp.num_mels < 1 || hp.num_mels % 8 != 0) {
    log_printf(kErr, "parakeet encoder: n_mels=%d not divisible by subsampling_factor=%d", hp.num_mels, 8);
    return;
  }
  const int64_t B = batch > 1 ? batch : 1;
  // Padding masks matter only when utterances of different lengths share a batch, so a batch of
  // one builds none.
  const bool masks = batch_masks && B >= 2;
  const int64_t D = hp.d_model;

  const EncoderSwitches sw = encoder_switches(device, hp);
  const bool direct_pw = sw.direct_pw, direct_dw = sw.direct_dw, front_dw = sw.front_dw, causal = sw.causal;
  const bool flash = sw.flash;

  g.mel_in = input(ctx, "mel.in", GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, B);
  debug::mark_output(g.mel_in);
  // The switches travel by position, so this order is part of the call's contract.
  const uint8_t flags[4] = {static_cast<uint8_t>(direct_pw), static_cast<uint8_t>(direct_dw),
                            static_cast<uint8_t>(front_dw), static_cast<uint8_t>(causal)};
  ggml_tensor* x = conformer::build_pre_encode(ctx, pre_encode_weights(w), g.mel_in, flags, "enc.pre_encode",
                                               "parakeet", masks ? g.valid_mask_in : nullptr, blas_products);
  if (x == nullptr) return;
  g.pre_encode_out = x;
  debug::mark_output(x);
  if (hp.xscaling) x = graph::set_name(ggml_scale(ctx, x, std::sqrt(static_cast<float>(D))), "enc.pre_encode.xscaled");
  if (extension != nullptr) {
    x = extension->after_pre_encode(ctx, x, B);
    if (x == nullptr) return;
  }
  // Taken after the extension ran, so the masks and positions below fit the tensor the blocks
  // receive.
  const int64_t T = x->ne[1];

  if (hp.n_layers > 0 && !w.blocks.empty()) {
    const bool chunked = chunked_mode(hp, geometry);
    // Full attention over T frames needs offsets from T - 1 down to -(T - 1): T = 100 gives 199
    // rows. Limits of 70 on both sides need 70 + 70 + 1 = 141. A chunked graph takes the full
    // range because its T by T mask does the limiting.
    const int32_t L = (chunked || hp.att_context_left < 0 || hp.att_context_right < 0)
                          ? static_cast<int32_t>(2 * T - 1)
                          : hp.att_context_left + hp.att_context_right + 1;
    g.pos_emb_in = input(ctx, "pos_emb.in", GGML_TYPE_F32, D, L);
    if (chunked) g.chunked_mask_in = input(ctx, "attn.chunked_mask.in", GGML_TYPE_F32, T, T, 1, 1);
    // Only a window with more frames than are valid needs this mask; a negative `valid` turns it
    // off.
    if (geometry != nullptr && geometry->valid >= 0 && T > geometry->valid)
      g.conv_pad_mask_in = input(ctx, "conv.pad_mask.in", GGML_TYPE_F32, T, 1, 1, 1);
    if (masks) {
      // The two masks carry the batch on different axes, the fourth for attention and the third
      // for convolution, so they cannot share one input.
      g.attn_pad_mask_in = input(ctx, "attn.pad_mask.in", GGML_TYPE_F32, T, 1, 1, B);
      g.conv_pad_mask_in = input(ctx, "conv.pad_mask.batch.in", GGML_TYPE_F32, T, 1, B, 1);
    }
    conformer::BlockConfig cfg;
    cfg.d_model = hp.d_model;
    cfg.n_head = hp.n_heads;
    cfg.conv_kernel = hp.conv_kernel;
    cfg.flash_kv_type = kv_type == 0 ? GGML_TYPE_F32 : kv_type == 1 ? GGML_TYPE_F16 : conformer::kFlashKvAuto;
    cfg.use_flash = flash;
    cfg.blas_products = blas_products;
    cfg.direct_pw = direct_pw;
    cfg.direct_dw = direct_dw;
    cfg.att_context_left = hp.att_context_left;
    cfg.att_context_right = hp.att_context_right;
    cfg.att_mask_mode = chunked ? 1 : 0;
    cfg.att_mask = g.chunked_mask_in;
    cfg.att_pad_mask = g.attn_pad_mask_in;
    cfg.conv_pad_left = hp.conv_context_left;
    cfg.conv_pad_right = hp.conv_context_right;
    cfg.conv_valid_mask = g.conv_pad_mask_in != nullptr
                              ? ggml_reshape_3d(ctx, g.conv_pad_mask_in, T, 1, masks ? B : 1)
                              : nullptr;
    cfg.conv_norm_kind = hp.conv_norm_type == ConvNormType::layer_norm ? 1 : 0;
    // A limit the graph shapes itself needs the encodings of its window only.
    if (chunked || L == 2 * T - 1) cfg.att_context_left = cfg.att_context_right = -1;
    if (chunked) cfg.att_mask_mode = 1;
    const conformer::StageHook hook{&record_block0_stage, &g};
    g.mid_index = hp.n_layers / 2;
    g.last_index = hp.n_layers - 1;
    for (int32_t i = 0; i < hp.n_layers; ++i) {
      x = conformer::build_block(ctx, x, g.pos_emb_in, layer_weights(w.blocks[static_cast<size_t>(i)], hp), cfg,
                                 i == 0 ? &hook : nullptr);
      if (x == nullptr) return;
      g.layer_outs.push_back(x);
      // Block 0 is skipped because the stage hook records it. With 17 layers the middle is 8 and
      // the last 16; with 2 layers both are block 1.
      if (i > 0 && i == g.mid_index) g.mid_out = x, debug::mark_output(x);
      if (i > 0 && i == g.last_index) g.last_out = x, debug::mark_output(x);
    }
    if (hp.n_layers == 1) g.mid_index = g.last_index = 0;
  }
  // Without blocks this is the front end's output. The name replaces the one the tensor had
  // before.
  g.final_out = graph::set_name(x, "enc.final");
  debug::mark_output(x);
  ggml_tensor* out = extension != nullptr ? extension->over_output(ctx, x, B) : x;
  if (out == nullptr) return;
  g.output = out;
  ggml_set_output(out);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) {
    log_printf(kErr, "parakeet encoder: ggml_new_graph_custom failed");
    return;
  }
  ggml_build_forward_expand(g.graph, out);
  // Keeps the encoder's own output in the graph even if the extension's head does not depend on
  // it; nodes already present are not added twice.
  if (out != g.final_out) ggml_build_forward_expand(g.graph, g.final_out);
}

// Row p stands for offset centre - p, with sines in even and cosines in odd columns. For T = 3 use
// L = 5 and centre = 2, which gives offsets 2, 1, 0, -1, -2.
void fill_positions(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t L, int32_t centre) {
  inv_freq.assign(static_cast<size_t>(std::max(d / 2, 0)), 0.0f);
  // Frequencies fall geometrically from 1 towards 1/10000: with d = 4 they are 1 and 0.01.
  for (int32_t i = 0; i < d / 2; ++i) inv_freq[i] = std::exp(static_cast<float>(2 * i) * (-9.2103405f / d));
  table.assign(static_cast<size_t>(std::max(L, 0)) * static_cast<size_t>(std::max(d, 0)), 0.0f);
  for (int32_t p = 0; p < L; ++p) {
    const float r = static_cast<float>(centre - p);
    for (int32_t i = 0; i < d / 2; ++i) {
      table[static_cast<size_t>(p) * d + 2 * i] = std::sin(r * inv_freq[i]);
      table[static_cast<size_t>(p) * d + 2 * i + 1] = std::cos(r * inv_freq[i]);
    }
  }
}

void fill_chunked_mask(std::vector<float>& mask, int32_t T, int32_t left, int32_t right) {
  // Without a right context every query sees every key: a row of -inf only would soft-max to NaN.
  const int32_t S = right + 1;
  // A right context of -1 makes S zero, so the tests on `right` also prevent a division by zero
  // here and below.
  const int32_t n_left = right < 0 ? 0 : left / S;
  mask.assign(static_cast<size_t>(T) * T, -std::numeric_limits<float>::infinity());
  for (int32_t q = 0; q < T; ++q) {
    const int32_t k = right < 0 ? 0 : q / S;
    // With left = 8 and right = 3, chunks have 4 frames and 2 chunks of history. Query 13 lies in
    // chunk 3 and sees keys 4 to 15; its own chunk is included, so no row is -inf throughout.
    const int32_t from = right < 0 ? 0 : std::max(k - n_left, 0) * S;
    const int32_t to = right < 0 ? T : std::min((k + 1) * S, T);
    for (int32_t j = from; j < to; ++j) mask[static_cast<size_t>(q) * T + j] = 0.0f;
  }
}

}  // namespace transcribe::fastconformer
