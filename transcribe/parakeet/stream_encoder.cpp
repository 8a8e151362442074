// The encoder graph of one cache-aware streaming chunk.
#include <cmath>
#include <string>

#include "blocks/conformer.hpp"
#include "blocks/dump.hpp"
#include "blocks/graph.hpp"
#include "core/log.hpp"
#include "parakeet/encoder.hpp"
#include "parakeet/stream.hpp"

namespace transcribe::parakeet {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// Makes a 2-D tensor with a as ne[0], the dimension that is contiguous in memory, and b as ne[1].
// The flag matters to ggml's allocator: an input gets memory that can be filled before the graph
// runs, and an output's memory is not reused by later nodes, so it can still be read afterwards.
ggml_tensor* named(ggml_context* ctx, ggml_type type, const std::string& name, int64_t a, int64_t b, bool input) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, type, a, b);
  ggml_set_name(t, name.c_str());
  if (input) {
    ggml_set_input(t);
  } else {
    ggml_set_output(t);
  }
  return t;
}

}  // namespace

void build_stream_encoder_graph(EncoderGraph& g, ggml_context* ctx, const ParakeetWeights& w,
                                const ParakeetHParams& hp, int32_t n, int32_t drop, StreamCacheIO& cache,
                                int32_t kv_type, const char* device, bool speaker_masks) {
  // Resetting before the checks means an early return leaves none of an earlier build's tensors in
  // g.
  g = EncoderGraph{};
  const size_t L = static_cast<size_t>(hp.n_layers);
  if (ctx == nullptr || n < 1) {
    log_printf(kErr, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)", static_cast<void*>(ctx), n);
    return;
  }
  if (hp.subsampling_factor != 8) {
    log_printf(kErr, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
               hp.subsampling_factor);
    return;
  }
  if (hp.att_context_style != fastconformer::AttContextStyle::chunked_limited) {
    log_printf(kErr, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
    return;
  }
  // The layer loop indexes both vectors by layer, so a wrong size is refused before any tensor is
  // made.
  if (cache.channel_in.size() != L || cache.time_in.size() != L) {
    log_printf(kErr, "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, time=%zu)",
               hp.n_layers, cache.channel_in.size(), cache.time_in.size());
    return;
  }
  const fastconformer::EncoderSwitches sw = encoder_switches(device, hp);
  const int64_t D = hp.d_model;
  g.mel_in = named(ctx, GGML_TYPE_F32, "stream.mel.in", n, hp.num_mels, true);
  const uint8_t flags[4] = {sw.direct_pw, sw.direct_dw, sw.front_dw, 1};
  ggml_tensor* x = conformer::build_pre_encode(ctx, pre_encode_weights(w), ggml_reshape_4d(ctx, g.mel_in, n, hp.num_mels, 1, 1),
                                               flags, "stream.enc.pre_encode", "parakeet stream", nullptr);
  // The pre-encoder's output is kept before scaling and dropping, so pre_encode_out still has the
  // leading frames that the blocks may not see.
  if (x == nullptr) return;
  g.pre_encode_out = x;
  // The factor is the square root of the model width, for example 32 for a width of 1024.
  if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(D)));
  int64_t T = x->ne[1];
  // Removes the first drop encoder frames through a view that starts drop rows in. With T=5 and
  // drop=2, frames 2 to 4 remain and T becomes 3. At least one frame must be left. T has to be
  // lowered here because the speaker masks, positions, attention mask and prompt below are all
  // sized from it.
  if (drop > 0) {
    if (T <= drop) {
      log_printf(kErr, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop, static_cast<long long>(T));
      return;
    }
    x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, T - drop, x->nb[1], static_cast<size_t>(drop) * x->nb[1]));
    T -= drop;
  }
  if (hp.has_spk_kernels) {
    if (speaker_masks) {
      g.spk_mask_in = named(ctx, GGML_TYPE_F32, "stream.spk_mask.in", 1, T, true);
      g.bg_mask_in = named(ctx, GGML_TYPE_F32, "stream.bg_mask.in", 1, T, true);
    }
    x = inject_speaker_kernels(ctx, x, w, g.spk_mask_in, g.bg_mask_in);
  }
  // The two caches are laid out differently: the channel cache counts its frames in ne[1], the
  // time cache in ne[0]. Layer 0 speaks for all layers, since every output cache below is sized
  // from these two values.
  const int64_t cache_len = cache.channel_in.empty() ? 0 : cache.channel_in[0]->ne[1];
  const int64_t tm_len = cache.time_in.empty() ? 0 : cache.time_in[0]->ne[0];
  // Caching keys and values needs both vectors to have one entry per layer and tensor dumping to
  // be off. Otherwise the blocks fall back to the channel cache.
  const bool kv_mode = !debug::dump_enabled() && cache.k_in.size() == L && cache.v_in.size() == L;
  // One position for each distance between a query and a key. T queries look at cache_len + T
  // keys, so with cache_len=70 and T=2 the distances run from 71 down to -1, which is 73
  // positions.
  const int64_t P = cache_len + 2 * T - 1;
  // Stored position projections fit only the P they were made for and must cover every layer. When
  // they are reused, pos_emb_in is not created, so whoever fills the inputs must check for it.
  const bool memo = P == cache.pos_proj_len && cache.pos_proj.size() == L;
  if (!memo) g.pos_emb_in = named(ctx, GGML_TYPE_F32, "stream.pos_emb.in", D, P, true);
  // One row per query of this chunk, one column per key, cached frames included.
  g.chunked_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, cache_len + T, T, 1, 1);
  ggml_set_name(g.chunked_mask_in, "stream.attn.chunked_mask.in");
  ggml_set_input(g.chunked_mask_in);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) return;

  conformer::BlockConfig base;
  base.d_model = hp.d_model;
  base.n_head = hp.n_heads;
  base.conv_kernel = hp.conv_kernel;
  // 0 selects F32 and 1 selects F16; every other value leaves the choice to the block.
  base.flash_kv_type = kv_type == 0 ? GGML_TYPE_F32 : kv_type == 1 ? GGML_TYPE_F16 : conformer::kFlashKvAuto;
  base.use_flash = sw.flash;
  base.direct_pw = sw.direct_pw;
  base.direct_dw = sw.direct_dw;
  base.att_mask_mode = 1;
  base.att_mask = g.chunked_mask_in;
  base.conv_pad_left = hp.conv_context_left;
  base.conv_pad_right = hp.conv_context_right;
  base.conv_norm_kind = hp.conv_norm_type == fastconformer::ConvNormType::layer_norm ? 1 : 0;
  base.graph = g.graph;
  // Pointers from an earlier build are dropped. In key/value mode channel_out keeps its L null
  // entries; otherwise k_out and v_out stay empty.
  cache.channel_out.assign(L, nullptr);
  cache.time_out.assign(L, nullptr);
  cache.k_out.clear();
  cache.v_out.clear();
  if (kv_mode) {
    cache.k_out.assign(L, nullptr);
    cache.v_out.assign(L, nullptr);
  }
  for (size_t i = 0; i < L; ++i) {
    const std::string id = std::to_string(i);
    conformer::BlockConfig cfg = base;
    cfg.att_cache_in = cache.channel_in[i];
    cfg.conv_cache_in = cache.time_in[i];
    // The new cache has the shape of the one read, so it can serve as the next chunk's input.
    cache.time_out[i] = named(ctx, GGML_TYPE_F32, "stream.cache_tm_out." + id, tm_len, D, false);
    cfg.conv_cache_out = cache.time_out[i];
    if (kv_mode) {
      cfg.k_cache_in = cache.k_in[i];
      cfg.v_cache_in = cache.v_in[i];
      cache.k_out[i] = named(ctx, GGML_TYPE_F32, "stream.cache_k_out." + id, D, cache_len, false);
      cache.v_out[i] = named(ctx, GGML_TYPE_F32, "stream.cache_v_out." + id, D, cache_len, false);
      cfg.k_cache_out = cache.k_out[i];
      cfg.v_cache_out = cache.v_out[i];
    } else {
      cache.channel_out[i] = named(ctx, GGML_TYPE_F32, "stream.cache_ch_out." + id, D, cache_len, false);
      cfg.att_cache_out = cache.channel_out[i];
    }
    if (memo) cfg.pos_proj = cache.pos_proj[i];
    x = conformer::build_block(ctx, x, g.pos_emb_in, layer_weights(w.blocks[i], hp), cfg, nullptr);
    // A graph with only some of the layers must not be run, so the pointer is cleared.
    if (x == nullptr) {
      g.graph = nullptr;
      return;
    }
    g.layer_outs.push_back(x);
  }
  g.final_out = graph::set_name(x, "enc.final");
  ggml_tensor* out = x;
  // With a prompt the encoder result and the prompted result are both wanted. x is then only an
  // intermediate value, so it is marked as an output to keep its memory from being reused.
  if (hp.has_prompt) {
    ggml_set_output(x);
    g.prompt_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_prompts, T, 1, 1);
    ggml_set_name(g.prompt_in, "prompt.one_hot.in");
    ggml_set_input(g.prompt_in);
    g.prompted = prompt_projection(ctx, w, x, g.prompt_in);
    out = g.prompted;
  }
  g.output = out;
  ggml_set_output(out);
  ggml_build_forward_expand(g.graph, out);
  if (hp.has_prompt) ggml_build_forward_expand(g.graph, g.final_out);
}

}  // namespace transcribe::parakeet
