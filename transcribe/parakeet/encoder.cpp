/*
 * Builds the encoder graph by handing the shared FastConformer builder an extension with two
 * hooks. One works on the pre-encoder's frames: it may gather a subset, then adds the speaker
 * kernels. The other runs the prompt network over the output. Both write the inputs they create
 * into the caller's EncoderGraph, whose null handles tell which inputs this graph lacks.
 */
#include "parakeet/encoder.hpp"

#include "blocks/graph.hpp"

namespace transcribe::parakeet {

namespace {

// x + W3 ReLU(W0 (x * mask) + b0) + b3, the mask broadcast over features.
ggml_tensor* kernel_term(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, ggml_tensor* w0, ggml_tensor* b0,
                         ggml_tensor* w3, ggml_tensor* b3) {
  // The mask gates only the kernel's input; the residual x passes whole. A null mask lets every
  // frame in.
  ggml_tensor* in = mask != nullptr ? ggml_mul(ctx, x, mask) : x;
  return ggml_add(ctx, x, graph::linear(ctx, w3, b3, ggml_relu(ctx, graph::linear(ctx, w0, b0, in))));
}

// What Parakeet adds to the FastConformer graph, from its hyper-parameters.
class Additions final : public fastconformer::EncoderExtension {
 public:
  Additions(EncoderGraph& g, const ParakeetWeights& w, const ParakeetHParams& hp, bool multitalker, int32_t n_keep)
      : g_(g), w_(w), hp_(hp), multitalker_(multitalker), n_keep_(n_keep) {}

  ggml_tensor* after_pre_encode(ggml_context* ctx, ggml_tensor* x, int64_t batch) const override {
    // Multi-talker inputs are made for a single utterance; a larger batch ignores the flag.
    const bool mt = multitalker_ && batch < 2;
    const int64_t D = hp_.d_model;
    int64_t T = x->ne[1];
    if (mt && n_keep_ >= 1) {
      g_.keep_in = fastconformer::input(ctx, "mt_keep.in", GGML_TYPE_I32, n_keep_);
      // ggml_get_rows picks along the second dimension, so frames must be rows of a 2-D tensor;
      // the batch dimension is put back afterwards.
      x = graph::set_name(ggml_get_rows(ctx, ggml_reshape_2d(ctx, x, D, T), g_.keep_in), "enc.pre_encode.mt_gathered");
      x = ggml_reshape_3d(ctx, x, D, n_keep_, 1);
      // The masks below must match the kept frames: 14 kept out of 20 need masks of 14.
      T = n_keep_;
    }
    if (hp_.has_spk_kernels) {
      if (mt) {
        g_.spk_mask_in = fastconformer::input(ctx, "spk_mask.in", GGML_TYPE_F32, 1, T);
        g_.bg_mask_in = fastconformer::input(ctx, "bg_mask.in", GGML_TYPE_F32, 1, T);
      }
      // Outside a multi-talker run both masks are null: the speaker kernel then sees all frames,
      // the background kernel a zero input.
      x = graph::set_name(inject_speaker_kernels(ctx, x, w_, g_.spk_mask_in, g_.bg_mask_in),
                          "enc.pre_encode.spk_injected");
    }
    return x;
  }

  ggml_tensor* over_output(ggml_context* ctx, ggml_tensor* x, int64_t batch) const override {
    if (!hp_.has_prompt) return x;
    // Marked as an output so the allocator does not reuse its memory and the unprompted result
    // stays readable after the run.
    ggml_set_output(x);
    g_.prompt_in = fastconformer::input(ctx, "prompt.one_hot.in", GGML_TYPE_F32, hp_.num_prompts, x->ne[1], batch, 1);
    g_.prompted = prompt_projection(ctx, w_, x, g_.prompt_in);
    return g_.prompted;
  }

 private:
  EncoderGraph& g_;
  const ParakeetWeights& w_;
  const ParakeetHParams& hp_;
  bool multitalker_;
  int32_t n_keep_;
};

}  // namespace

ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const ParakeetWeights& w, ggml_tensor* spk,
                                    ggml_tensor* bg) {
  for (const SpeakerKernelWeights& k : w.spk_kernels) {
    if (k.layer != 0) continue;
    x = kernel_term(ctx, x, spk, k.w0, k.b0, k.w3, k.b3);
    if (!k.has_bg) continue;
    if (bg != nullptr) {
      // Works on x with the speaker term already added, so the order of the two matters.
      x = kernel_term(ctx, x, bg, k.bg_w0, k.bg_b0, k.bg_w3, k.bg_b3);
    } else {
      // The background part of a zero input: V3 ReLU(c0) + c3.
      ggml_tensor* c0 = ggml_relu(ctx, ggml_reshape_2d(ctx, k.bg_b0, k.bg_b0->ne[0], 1));
      // With a zero input the term is the same for every frame: one column, which ggml_add
      // broadcasts over x.
      ggml_tensor* term = graph::linear(ctx, k.bg_w3, k.bg_b3, c0);
      x = ggml_add(ctx, x, term);
    }
  }
  return x;
}

ggml_tensor* prompt_projection(ggml_context* ctx, const ParakeetWeights& w, ggml_tensor* x, ggml_tensor* one_hot) {
  // Joins along the features: 1024 values and 128 prompts make 1152 per frame. Frame and batch
  // counts must agree.
  ggml_tensor* cat = ggml_concat(ctx, x, ggml_reshape_3d(ctx, one_hot, one_hot->ne[0], one_hot->ne[1], one_hot->ne[2]), 0);
  ggml_tensor* h = ggml_relu(ctx, graph::linear(ctx, w.prompt0_w, w.prompt0_b, cat));
  return graph::set_name(graph::linear(ctx, w.prompt2_w, w.prompt2_b, h), "enc.prompted");
}

void build_encoder_graph(EncoderGraph& g, ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                         const EncoderBuild& b) {
  // Clears handles left from an earlier graph. Must precede the build, during which the hooks fill
  // g through the reference held by `additions`.
  g = EncoderGraph{};
  const Additions additions(g, w, hp, b.multitalker, b.n_keep);
  fastconformer::build_encoder_graph(g, ctx, w, hp, b.n_mel_frames, b.kv_type, b.device, b.geometry, b.batch,
                                     b.batch_masks, &additions, b.blas_products);
}

}  // namespace transcribe::parakeet
