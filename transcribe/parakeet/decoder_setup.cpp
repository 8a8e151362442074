// Decoder set-up: every head's weights to F32 host copies, sizes checked.
#include <cstring>

#include "core/log.hpp"
#include "ggml-backend.h"
#include "parakeet/decoder.hpp"

namespace transcribe::parakeet {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

transcribe_status init_ctc(const ParakeetHParams& hp, const ParakeetWeights& w, Decoder& d) {
  CtcHead& c = d.ctc;
  c.C = hp.ctc_classes;
  c.D = hp.d_model;
  c.blank = c.C - 1;
  if (!read_tensor_to_f32(w.ctc_w, c.w) || !read_tensor_to_f32(w.ctc_b, c.b)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const size_t want = static_cast<size_t>(c.C) * static_cast<size_t>(c.D);
  if (c.w.size() != want) {
    log_printf(kErr, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", c.w.size(), want);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (c.b.size() != static_cast<size_t>(c.C)) {
    log_printf(kErr, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", c.b.size(), c.C);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  d.durations.clear();
  d.max_symbols = 0;
  d.blank_id = d.last_id = c.C - 1;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_predictor(const ParakeetHParams& hp, const ParakeetWeights& w,
                                 PredictorWeights& p) {
  p.H = hp.predictor_hidden;
  p.V = hp.predictor_vocab;
  const size_t H = static_cast<size_t>(p.H);
  if (!read_tensor_to_f32(w.pred_embed, p.embed)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (p.embed.size() != static_cast<size_t>(p.V) * H) {
    log_printf(kErr, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu", p.embed.size(),
               static_cast<size_t>(p.V) * H);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  p.layers.assign(w.lstm.size(), {});
  for (size_t l = 0; l < w.lstm.size(); ++l) {
    LstmLayer& L = p.layers[l];
    if (!read_tensor_to_f32(w.lstm[l].wx, L.wx) || !read_tensor_to_f32(w.lstm[l].wh, L.wh) ||
        !read_tensor_to_f32(w.lstm[l].bias, L.bias))
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (L.wx.size() != 4 * H * H || L.wh.size() != 4 * H * H) {
      log_printf(kErr, "parakeet decoder: pred.lstm.%zu Wx/Wh wrong size", l);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (L.bias.size() != 4 * H) {
      log_printf(kErr, "parakeet decoder: pred.lstm.%zu bias wrong size", l);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  }
  p.ready = true;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_joint(const ParakeetHParams& hp, const ParakeetWeights& w, JointWeights& j) {
  j.D = hp.d_model;
  j.H = hp.predictor_hidden;
  j.J = hp.joint_hidden;
  j.N = hp.predictor_vocab + hp.joint_num_extra_outputs;
  j.activation = hp.joint_activation;
  if (!read_tensor_to_f32(w.joint_enc_w, j.enc_w) || !read_tensor_to_f32(w.joint_enc_b, j.enc_b) ||
      !read_tensor_to_f32(w.joint_pred_w, j.pred_w) || !read_tensor_to_f32(w.joint_pred_b, j.pred_b) ||
      !read_tensor_to_f32(w.joint_out_b, j.out_b))
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (w.joint_out_w == nullptr) {
    log_printf(kErr, "parakeet decoder: joint out_w missing");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (w.joint_out_w->ne[0] != j.J || w.joint_out_w->ne[1] != j.N) {
    log_printf(kErr, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
               static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]), j.J, j.N);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (!read_tensor_to_f32(w.joint_out_w, j.out_w)) {
    log_printf(kErr, "parakeet decoder: joint ggml weight build failed");
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  const size_t D = j.D, H = j.H, J = j.J;
  if (j.enc_w.size() != D * J || j.enc_b.size() != J || j.pred_w.size() != H * J || j.pred_b.size() != J ||
      j.out_b.size() != static_cast<size_t>(j.N)) {
    log_printf(kErr, "parakeet decoder: joint ggml weight build failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  j.ready = true;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

void init_lstm_state(LstmState& s, int32_t n_layers, int32_t H) {
  s.h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(H), 0.0f));
  s.c.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(H), 0.0f));
}

bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
  if (t == nullptr) {
    log_printf(kErr, "parakeet decoder: read_tensor_to_f32: null tensor");
    return false;
  }
  const size_t bytes = ggml_nbytes(t);
  const int64_t n = ggml_nelements(t);
  if (bytes == 0) {
    log_printf(kErr, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
    return false;
  }
  if (n < 1) {
    log_printf(kErr, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name, static_cast<long long>(n));
    return false;
  }
  out.assign(static_cast<size_t>(n), 0.0f);
  if (t->type == GGML_TYPE_F32) {
    if (bytes != static_cast<size_t>(n) * sizeof(float)) {
      log_printf(kErr, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", t->name, bytes,
                 static_cast<size_t>(n) * sizeof(float));
      return false;
    }
    ggml_backend_tensor_get(t, out.data(), 0, bytes);
    return true;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(kErr, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name, ggml_type_name(t->type));
    return false;
  }
  std::vector<uint8_t> raw(bytes, 0);
  ggml_backend_tensor_get(t, raw.data(), 0, bytes);
  traits->to_float(raw.data(), out.data(), n);
  return true;
}

transcribe_status init_decoder(const ParakeetHParams& hp, const ParakeetWeights& w, Decoder& d) {
  d.head = hp.head_kind;
  if (hp.head_kind == HeadKind::ctc) return init_ctc(hp, w, d);
  if (transcribe_status st = init_predictor(hp, w, d.pred); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = init_joint(hp, w, d.joint); st != TRANSCRIBE_STATUS_OK) return st;
  d.durations = hp.tdt_durations;
  d.max_symbols = hp.head_kind == HeadKind::tdt ? hp.tdt_max_symbols : 10;
  d.blank_id = d.last_id = hp.predictor_vocab - 1;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
