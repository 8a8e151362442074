/*
 * Looks up the model's tensors by name in a ggml context, checks them against the hyperparameters
 * and stores the pointers in the weight table. The shared encoder is bound first, then one head,
 * either CTC or transducer, and last the optional prompt network and speaker kernels. A single
 * Binder carries the name prefix and an ok flag through the head and the extras, and that flag
 * decides the final status. The hyperparameters must be filled in beforehand, except for the CTC
 * class count, which is read from the weights.
 */
#include "parakeet/weights.hpp"

#include <string>

#include "core/log.hpp"
#include "core/weights.hpp"

namespace transcribe::parakeet {

namespace {

using fastconformer::Binder;
using Types = gguf::TensorKind;

// Shapes are in ggml order, input size first. Encoder and predictor are both projected to the
// joint width J, and the output layer has V + E rows, the extra outputs following from the
// hyperparameters.
void bind_transducer(Binder& b, const ParakeetHParams& hp, ParakeetWeights& w) {
  const int64_t P = hp.predictor_hidden, V = hp.predictor_vocab, J = hp.joint_hidden, D = hp.d_model;
  const int64_t E = hp.joint_num_extra_outputs;
  w.pred_embed = b.bind("pred.embed.weight", Types::matrix, {P, V});
  w.lstm.assign(static_cast<size_t>(hp.predictor_n_layers), {});
  for (int l = 0; l < hp.predictor_n_layers && b.ok; ++l) {
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    // The factor 4 stacks the LSTM's three gates and its cell candidate in one matrix, so a hidden
    // size of 640 gives 2560 rows.
    w.lstm[l].wx = b.bind(p + "Wx", Types::matrix, {P, 4 * P});
    w.lstm[l].wh = b.bind(p + "Wh", Types::matrix, {P, 4 * P});
    w.lstm[l].bias = b.bind(p + "bias", Types::f32, {4 * P});
  }
  w.joint_enc_w = b.bind("joint.enc.weight", Types::matrix, {D, J});
  w.joint_enc_b = b.bind("joint.enc.bias", Types::f32, {J});
  w.joint_pred_w = b.bind("joint.pred.weight", Types::matrix, {P, J});
  w.joint_pred_b = b.bind("joint.pred.bias", Types::f32, {J});
  w.joint_out_w = b.bind("joint.out.weight", Types::matrix, {J, V + E});
  w.joint_out_b = b.bind("joint.out.bias", Types::f32, {V + E});
}

// The class count comes from the tensor itself, so the weight is fetched once by its full name
// before its shape can be checked. That direct lookup bypasses the binder, which is why the prefix
// is added by hand.
void bind_ctc(Binder& b, ParakeetHParams& hp, ParakeetWeights& w) {
  const std::string name = b.prefix + "head.ctc.weight";
  ggml_tensor* t = gguf::take_tensor(b.ctx, name.c_str());
  if (t == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: missing tensor \"%s\"", b.who, name.c_str());
    b.ok = false;
    return;
  }
  const int64_t N = t->ne[2];
  if (N <= 1) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1",
               static_cast<long long>(N));
    b.ok = false;
    return;
  }
  // Binding with N then checks the other two dimensions: a shape of {1, 1024, 1025} sets 1025
  // classes and needs a model width of 1024.
  hp.ctc_classes = static_cast<int32_t>(N);
  w.ctc_w = b.bind("head.ctc.weight", Types::matrix, {1, hp.d_model, N});
  w.ctc_b = b.bind("head.ctc.bias", Types::f32, {N});
}

void bind_extras(Binder& b, const ParakeetHParams& hp, ParakeetWeights& w) {
  const int64_t D = hp.d_model;
  if (hp.has_prompt) {
    const int64_t Q = hp.num_prompts, Hp = hp.prompt_hidden;
    // The input is an encoder frame joined with one value per prompt, and the second layer returns
    // to width D, so prompted frames keep the encoder's shape.
    w.prompt0_w = b.bind("prompt.mlp.0.weight", Types::matrix, {D + Q, Hp});
    w.prompt0_b = b.bind("prompt.mlp.0.bias", Types::f32, {Hp});
    w.prompt2_w = b.bind("prompt.mlp.2.weight", Types::matrix, {Hp, D});
    w.prompt2_b = b.bind("prompt.mlp.2.bias", Types::f32, {D});
  }
  if (!hp.has_spk_kernels) return;
  w.spk_kernels.reserve(hp.spk_kernel_layers.size());
  for (int32_t l : hp.spk_kernel_layers) {
    // Stops at the first failure; the table may then be partly filled, and the error status tells
    // the caller not to use it.
    if (!b.ok) return;
    SpeakerKernelWeights k;
    k.layer = l;
    const std::string s = "enc.spk_kernel." + std::to_string(l) + ".";
    k.w0 = b.bind(s + "0.weight", Types::matrix, {D, D});
    k.b0 = b.bind(s + "0.bias", Types::f32, {D});
    k.w3 = b.bind(s + "3.weight", Types::matrix, {D, D});
    k.b3 = b.bind(s + "3.bias", Types::f32, {D});
    k.has_bg = hp.add_bg_spk_kernel;
    // Without background kernels the bg pointers stay null, and has_bg records this for each
    // entry.
    if (k.has_bg) {
      const std::string g = "enc.bg_spk_kernel." + std::to_string(l) + ".";
      k.bg_w0 = b.bind(g + "0.weight", Types::matrix, {D, D});
      k.bg_b0 = b.bind(g + "0.bias", Types::f32, {D});
      k.bg_w3 = b.bind(g + "3.weight", Types::matrix, {D, D});
      k.bg_b3 = b.bind(g + "3.bias", Types::f32, {D});
    }
    w.spk_kernels.push_back(k);
  }
}

}  // namespace

transcribe_status bind_weights(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w, const char* prefix,
                               const char* who) {
  if (transcribe_status st = fastconformer::bind_encoder_weights(ctx, hp, w, prefix, who); st != TRANSCRIBE_STATUS_OK)
    return st;
  Binder b{{ctx, who}, prefix != nullptr ? prefix : ""};
  if (hp.head_kind == HeadKind::ctc) {
    bind_ctc(b, hp, w);
  } else {
    bind_transducer(b, hp, w);
  }
  if (b.ok) bind_extras(b, hp, w);
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace transcribe::parakeet
