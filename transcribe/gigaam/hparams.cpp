// The stt.gigaam.* keys, the front end's through MelKeys, and their checks.
#include "core/hparam_reader.hpp"
#include "gigaam/model.hpp"

namespace transcribe::gigaam {

using gguf::refuse;

// Reads the keys in groups and looks at the reader's status after a group, before its values are
// used in a check. On failure hp may be partly filled, so the caller should not use it.
transcribe_status read_hparams(const gguf_context* ctx, HParams& hp) {
  gguf::HparamReader r = gguf::bounded_reader(ctx, "gigaam");
  std::string kind;
  r.str("stt.gigaam.head_kind", kind);
  // Stops here on a failed read, which would otherwise be reported below as an unsupported head
  // kind.
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  if (kind == "rnnt")
    hp.head_kind = kRnnt;
  else if (kind == "ctc")
    hp.head_kind = kCtc;
  else
    return refuse("gigaam: unsupported stt.gigaam.head_kind=%s", kind.c_str());
  r.u32("stt.gigaam.encoder.n_layers", hp.n_layers);
  r.u32("stt.gigaam.encoder.d_model", hp.d_model);
  r.u32("stt.gigaam.encoder.n_heads", hp.n_heads);
  r.u32("stt.gigaam.encoder.d_ff", hp.d_ff);
  r.u32("stt.gigaam.encoder.conv_kernel", hp.conv_kernel);
  r.u32("stt.gigaam.encoder.subsampling_factor", hp.subsampling_factor);
  r.u32("stt.gigaam.encoder.subs_kernel_size", hp.subs_kernel_size);
  r.u32("stt.gigaam.encoder.pos_emb_max_len", hp.pos_emb_max_len);
  r.u32("stt.gigaam.encoder.feat_in", hp.feat_in);
  r.str("stt.gigaam.encoder.self_attention_model", hp.self_attention_model);
  r.str("stt.gigaam.encoder.conv_norm_type", hp.conv_norm_type);
  std::string subsampling;
  // A file without this key gets the conv1d stem.
  r.opt_str("stt.gigaam.encoder.subsampling", "conv1d", subsampling);
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  // The test for n_heads comes first because the remainder would divide by zero.
  if (hp.n_heads <= 0 || hp.d_model % hp.n_heads != 0)
    return refuse("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model, hp.n_heads);
  if (hp.self_attention_model != "rotary")
    return refuse("gigaam: unsupported self_attention_model=%s (expected rotary)", hp.self_attention_model.c_str());
  if (hp.conv_norm_type != "layer_norm" && hp.conv_norm_type != "batch_norm")
    return refuse("gigaam: unsupported conv_norm_type=%s (expected layer_norm or batch_norm)",
                  hp.conv_norm_type.c_str());
  hp.conv_batch_norm = hp.conv_norm_type == "batch_norm";
  if (subsampling == "conv1d")
    hp.subsampling = kConv1d;
  else if (subsampling == "conv2d")
    hp.subsampling = kConv2d;
  else
    return refuse("gigaam: unsupported stt.gigaam.encoder.subsampling=%s (expected conv1d or conv2d)",
                  subsampling.c_str());
  // Both stems halve the frames twice.
  if (hp.subsampling_factor != 4)
    return refuse("gigaam: subsampling_factor (%d) must be 4", hp.subsampling_factor);
  // Just the chosen head's keys are read, so the other head's fields stay as they were.
  if (hp.head_kind == kCtc) {
    r.u32("stt.gigaam.head.feat_in", hp.head_feat_in);
    r.u32("stt.gigaam.head.num_classes", hp.head_classes);
    if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
    if (hp.head_feat_in != hp.d_model)
      return refuse("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in, hp.d_model);
  } else {
    r.u32("stt.gigaam.predictor.hidden", hp.pred_hidden);
    r.u32("stt.gigaam.predictor.n_layers", hp.pred_layers);
    r.u32("stt.gigaam.predictor.vocab", hp.pred_vocab);
    r.u32("stt.gigaam.joint.hidden", hp.joint_hidden);
    r.u32("stt.gigaam.joint.num_classes", hp.joint_classes);
    r.str("stt.gigaam.joint.activation", hp.joint_activation);
    r.opt_u32("stt.gigaam.decoding.max_symbols", hp.max_symbols);
    if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
    // Checked after the optional read, so it covers whatever value hp holds by then.
    if (hp.max_symbols < 1) return refuse("gigaam: decoding.max_symbols (%d) must be at least 1", hp.max_symbols);
    // The decoder feeds joint class numbers back as rows of the predictor's embedding table, so
    // the two sizes have to be equal or a token could index past the table.
    if (hp.pred_vocab != hp.joint_classes)
      return refuse("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.joint_classes);
    // With no layers, Predictor::step would hand back its own input instead of an LSTM output.
    if (hp.pred_layers < 1) return refuse("gigaam: predictor.n_layers (%d) must be at least 1", hp.pred_layers);
  }
  MelKeyRules mel;
  // These rules have to be set before read_mel_keys receives them. The mel norm and both log
  // clamps are marked as required, so no default stands in for them.
  mel.center_default = false;
  mel.mel_norm = MelKey::required;
  mel.log_clamp_min = mel.log_clamp_max = MelKey::required;
  read_mel_keys(r, hp, mel);
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;
  // The front end divides by the hop, recurses on the FFT length and frames
  // the window inside an n_fft buffer; even kernels break the length rules
  // of the subsampling and the convolution module.
  if (hp.hop_length < 1 || hp.n_fft < 1 || hp.num_mels < 1 || hp.win_length > hp.n_fft)
    return refuse("gigaam: front end needs hop_length, n_fft and num_mels >= 1 and win_length <= n_fft (hop=%d "
                  "n_fft=%d num_mels=%d win_length=%d)",
                  hp.hop_length, hp.n_fft, hp.num_mels, hp.win_length);
  if (transcribe_status st = check_centred_reflection("gigaam", hp); st != TRANSCRIBE_STATUS_OK) return st;
  // An even kernel breaks the frame count: with kernel 4 the stem pads by 1 and turns 101 frames
  // into 50, while encoder_frames expects 51, and masks and positions no longer fit. Kernel 5 pads
  // by 2 and gives 51.
  if (hp.conv_kernel % 2 == 0 || hp.subs_kernel_size % 2 == 0)
    return refuse("gigaam: conv_kernel (%d) and subs_kernel_size (%d) must be odd", hp.conv_kernel,
                  hp.subs_kernel_size);
  // conv2d_stem pads by a fixed 1, which keeps the expected length for a kernel of 3 and not for
  // 5.
  if (hp.subsampling == kConv2d && hp.subs_kernel_size != 3)
    return refuse("gigaam: the conv2d stem has 3x3 kernels (subs_kernel_size=%d)", hp.subs_kernel_size);
  // The first subsampling convolution reads the mel bands as its channels or its width.
  if (hp.feat_in != hp.num_mels)
    return refuse("gigaam: encoder.feat_in (%d) != frontend.num_mels (%d)", hp.feat_in, hp.num_mels);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::gigaam
