/*
 * Runs a few convolution steps as custom ggml nodes whose work is split over the threads of the
 * team. Each public builder creates a node with the output shape and its sources in a fixed order;
 * when the graph runs, the matching *_op callback is called once per thread and reads those
 * sources back by index. A callback cuts its output into items, takes its own range of them and
 * writes only there, so the threads need no lock. The builders and callbacks must agree on source
 * order, and the data is walked as contiguous F32.
 */
#include "blocks/conformer_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace transcribe::conformer {
namespace {

// Items [begin, end) of `count` for thread ith of nth.
struct Range {
  int64_t begin, end;
};
// The first `extra` threads take one item more, so the ranges are contiguous and cover the count
// exactly. Ten items over four threads give [0,3), [3,6), [6,8) and [8,10); with fewer items than
// threads the later ranges are empty.
Range range_of(int64_t count, int ith, int nth) {
  const int64_t per = count / nth, extra = count % nth;
  const int64_t begin = ith * per + std::min<int64_t>(ith, extra);
  return {begin, begin + per + (ith < extra ? 1 : 0)};
}

// A GLU or batch-norm item: a tile of frames by channels, its rows of input and of
// output each a few cache lines long, so that neither side is read or written a
// value per line.
constexpr int64_t kTileFrames = 16, kTileChannels = 64;

struct Tile {
  int64_t n, t0, t1, d0, d1;
};
// Item u counts channel tiles fastest, then frame tiles, then batch entries. With T = 40 and D =
// 128 there are 3 by 2 tiles per entry, so u = 11 is entry 1, frames 32 to 40, channels 64 to 128;
// the min cuts the last tile at the tensor's edge.
Tile tile_of(int64_t u, int64_t T, int64_t D) {
  const int64_t frame_tiles = (T + kTileFrames - 1) / kTileFrames, channel_tiles = (D + kTileChannels - 1) / kTileChannels;
  const int64_t n = u / (frame_tiles * channel_tiles), ft = u / channel_tiles % frame_tiles, ct = u % channel_tiles;
  return {n, ft * kTileFrames, std::min(T, (ft + 1) * kTileFrames), ct * kTileChannels,
          std::min(D, (ct + 1) * kTileChannels)};
}
// Must round up just as tile_of does, or the last partial tiles would be skipped or counted into
// the wrong batch entry.
int64_t tile_count(int64_t T, int64_t D, int64_t N) {
  return N * ((T + kTileFrames - 1) / kTileFrames) * ((D + kTileChannels - 1) / kTileChannels);
}

void glu_time_major_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* y = dst->src[0];
  // The bias holds 2D values: the first D go to the value half, the rest to the gate half.
  const float* b = dst->src[1] != nullptr ? static_cast<const float*>(dst->src[1]->data) : nullptr;
  const int64_t T = dst->ne[0], D = dst->ne[1], N = dst->ne[2];
  const auto [u0, u1] = range_of(tile_count(T, D, N), ith, nth);
  for (int64_t u = u0; u < u1; ++u) {
    const auto [n, t0, t1, d0, d1] = tile_of(u, T, D);
    const float* ys = static_cast<const float*>(y->data) + n * 2 * D * T;
    float* out = static_cast<float*>(dst->data) + n * D * T;
    for (int64_t t = t0; t < t1; ++t) {
      const float* a = ys + t * 2 * D;
      for (int64_t d = d0; d < d1; ++d) {
        // Rounded as the bias's addition, the sigmoid and the product are apart.
        const float value = b != nullptr ? a[d] + b[d] : a[d];
        const float gate = b != nullptr ? a[D + d] + b[D + d] : a[D + d];
        // Input rows are frames and output rows are channels, so the transpose happens in this
        // store, with no second pass.
        out[d * T + t] = value * (1.f / (1.f + expf(-gate)));
      }
    }
  }
}

// c [T, D, N] to [D, T, N]: ((c + bias) * scale) + shift, per channel.
void norm_feature_major_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* c = dst->src[0];
  const float* scale = static_cast<const float*>(dst->src[1]->data);
  const float* shift = static_cast<const float*>(dst->src[2]->data);
  // The optional source comes last, which keeps scale and shift at the same index with or without
  // a bias.
  const float* b = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
  const int64_t D = dst->ne[0], T = dst->ne[1], N = dst->ne[2];
  const auto [u0, u1] = range_of(tile_count(T, D, N), ith, nth);
  for (int64_t u = u0; u < u1; ++u) {
    const auto [n, t0, t1, d0, d1] = tile_of(u, T, D);
    const float* cs = static_cast<const float*>(c->data) + n * D * T;
    float* out = static_cast<float*>(dst->data) + n * D * T;
    for (int64_t d = d0; d < d1; ++d) {
      const float* row = cs + d * T;
      for (int64_t t = t0; t < t1; ++t) {
        const float biased = b != nullptr ? row[t] + b[d] : row[t];
        const float scaled = biased * scale[d];
        out[t * D + d] = scaled + shift[d];
      }
    }
  }
}

// Elements a ReLU item covers.
constexpr int64_t kReluSpan = 4096;

void relu_op(ggml_tensor* dst, int ith, int nth, void*) {
  const int64_t n = ggml_nelements(dst);
  // Rounded up to whole spans: 10000 elements make 3 items, and the min below ends the last one at
  // 10000 instead of 12288.
  const auto [u0, u1] = range_of((n + kReluSpan - 1) / kReluSpan, ith, nth);
  const float* x = static_cast<const float*>(dst->src[0]->data);
  float* y = static_cast<float*>(dst->data);
  for (int64_t i = u0 * kReluSpan, end = std::min(n, u1 * kReluSpan); i < end; ++i) y[i] = x[i] > 0.f ? x[i] : 0.f;
}

// Both numbers travel inside the userdata pointer itself, so there is no allocation to keep alive
// until the graph runs. Stride 2 and pad 1 become 131073; pad has to lie within 0 to 65535 or it
// would spill into the stride's bits.
void* pack(int32_t stride, int32_t pad) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(stride) << 16 | static_cast<intptr_t>(pad));
}

// dst [IC KH KW, OW, OH, N] from x [IW, IH, IC, N]: one item per output row (ioh, in).
void im2col_op(ggml_tensor* dst, int ith, int nth, void* packed) {
  // The kernel is read for its shape only; its values play no part in the copy.
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const auto bits = reinterpret_cast<intptr_t>(packed);
  const int64_t s = bits >> 16, p = bits & 0xffff;
  const int64_t KW = w->ne[0], KH = w->ne[1], IW = x->ne[0], IH = x->ne[1], IC = x->ne[2];
  const int64_t OW = dst->ne[1], OH = dst->ne[2], K = dst->ne[0];
  const auto [u0, u1] = range_of(OH * dst->ne[3], ith, nth);
  for (int64_t u = u0; u < u1; ++u) {
    const int64_t ioh = u % OH, in = u / OH;
    const float* src = static_cast<const float*>(x->data) + in * IC * IH * IW;
    float* row = static_cast<float*>(dst->data) + u * OW * K;
    for (int64_t iow = 0; iow < OW; ++iow) {
      float* cell = row + iow * K;
      for (int64_t iic = 0; iic < IC; ++iic)
        for (int64_t ikh = 0; ikh < KH; ++ikh)
          for (int64_t ikw = 0; ikw < KW; ++ikw) {
            // Maps a kernel cell back to its input pixel. With stride 2 and pad 1, output column 0
            // and kernel column 0 give -1, which lies in the padding and is stored as zero; output
            // column 3 and kernel column 2 give 7.
            const int64_t iiw = iow * s + ikw - p, iih = ioh * s + ikh - p;
            const bool out = iih < 0 || iih >= IH || iiw < 0 || iiw >= IW;
            cell[(iic * KH + ikh) * KW + ikw] = out ? 0.f : src[(iic * IH + iih) * IW + iiw];
          }
    }
  }
}

}  // namespace

// The node's shape is already the transposed one, [T, D, N], and the callback takes its loop
// bounds from it.
ggml_tensor* glu_time_major(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias) {
  ggml_tensor* args[2] = {y, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[1], y->ne[0] / 2, y->ne[2], 1, args, bias != nullptr ? 2 : 1,
                        glu_time_major_op, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* norm_feature_major(ggml_context* ctx, ggml_tensor* c, ggml_tensor* bias, ggml_tensor* scale,
                                ggml_tensor* shift) {
  // This order is the one norm_feature_major_op indexes by, and it differs from the parameter
  // order.
  ggml_tensor* args[4] = {c, scale, shift, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, c->ne[1], c->ne[0], c->ne[2], 1, args, bias != nullptr ? 4 : 3,
                        norm_feature_major_op, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* relu_shared(ggml_context* ctx, ggml_tensor* x) {
  ggml_tensor* args[1] = {x};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 1, relu_op,
                        GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* im2col_shared(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int32_t stride, int32_t pad) {
  ggml_tensor* args[2] = {w, x};
  // The usual convolution size, rounded down: 128 inputs with kernel 3, stride 2 and pad 1 give
  // 127 / 2 + 1 = 64.
  const int64_t OW = (x->ne[0] + 2 * pad - w->ne[0]) / stride + 1;
  const int64_t OH = (x->ne[1] + 2 * pad - w->ne[1]) / stride + 1;
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[0] * w->ne[1] * x->ne[2], OW, OH, x->ne[3], args, 2, im2col_op,
                        GGML_N_TASKS_MAX, pack(stride, pad));
}

}  // namespace transcribe::conformer
