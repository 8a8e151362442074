// Decoder set-up: every head's weights to F32 (tensors of a CPU buffer for
// the transducer, host floats for the embedding and the CTC head), sizes checked.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/backend.hpp"
#include "core/log.hpp"
#include "core/weights.hpp"
#include "ggml-backend.h"
#include "parakeet/decoder.hpp"

namespace transcribe::parakeet {

namespace {

// Checks the model's tensors against the hyper-parameters and fills a Decoder from them.
// init_decoder picks the head: CTC weights become host vectors, while the predictor and joint
// weights are first staged, with their source, target shape and destination pointer, then created
// and converted together by place. Sizes must be verified between staging and placing, because the
// conversion writes straight into buffers of the declared shape. The embedding is the exception:
// it stays in the model's tensor and embed_row converts one row at a time, so that tensor must
// outlive the decoder.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// A weight of the file, waiting for its F32 tensor.
struct Staged {
  // Where place stores the new tensor; the owner of the pointer must not move until then.
  ggml_tensor** slot;
  std::string name;
  int64_t ne0, ne1;  // ne1 0 for a vector
  const ggml_tensor* source = nullptr;

  // Values the source holds, 0 without one.
  size_t size() const { return source != nullptr ? static_cast<size_t>(ggml_nelements(source)) : 0; }
};

// Whether `t` is there, whole and has a conversion to F32.
bool readable(const ggml_tensor* t) {
  // Comes first, since the later checks and their messages read through t.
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
  // ggml_nbytes follows the strides, so an F32 tensor with gaps between its values fails here as
  // well.
  if (t->type == GGML_TYPE_F32 && bytes != static_cast<size_t>(n) * sizeof(float)) {
    log_printf(kErr, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", t->name, bytes,
               static_cast<size_t>(n) * sizeof(float));
    return false;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  // F32 needs no converter; other types must have one in ggml's type table.
  if (t->type != GGML_TYPE_F32 && (traits == nullptr || traits->to_float == nullptr)) {
    log_printf(kErr, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name, ggml_type_name(t->type));
    return false;
  }
  return true;
}

// Takes `t` as the source of `it` once readable.
bool stage(const ggml_tensor* t, Staged& it) {
  // A refused tensor leaves `it` without a source, so its size() stays 0.
  if (!readable(t)) return false;
  it.source = t;
  return true;
}

// Declares and allocates every staged weight as F32 in one CPU buffer and converts each source
// straight into it. False (nothing kept) on any failure.
bool place(TensorStore& st, std::vector<Staged>& items) {
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (cpu == nullptr) return false;
  // no_alloc is true: the context holds only tensor headers, and the data comes from the backend
  // buffer below. There is room for one header per item and one to spare, so 6 items reserve 7.
  ggml_init_params p{(items.size() + 1) * ggml_tensor_overhead(), nullptr, true};
  st.ctx.reset(ggml_init(p));
  if (st.ctx == nullptr) return false;
  for (Staged& it : items) {
    *it.slot = it.ne1 > 0 ? ggml_new_tensor_2d(st.ctx.get(), GGML_TYPE_F32, it.ne0, it.ne1)
                          : ggml_new_tensor_1d(st.ctx.get(), GGML_TYPE_F32, it.ne0);
    ggml_set_name(*it.slot, it.name.c_str());
  }
  st.buffer.reset(ggml_backend_alloc_ctx_tensors_from_buft(st.ctx.get(), ggml_backend_dev_buffer_type(cpu)));
  if (st.buffer == nullptr) {
    // Dropping the store frees the tensors the slots point at, so the slots are cleared with it.
    st = TensorStore{};
    for (Staged& it : items) *it.slot = nullptr;
    return false;
  }
  std::vector<std::pair<const ggml_tensor*, float*>> pairs;
  // A CPU buffer's data pointers are host addresses, so the conversion can write to them without a
  // staging copy. The source must have exactly the element count of the slot, which the callers
  // check beforehand.
  for (Staged& it : items) pairs.emplace_back(it.source, static_cast<float*>((*it.slot)->data));
  const bool ok = tensors_to_f32(pairs);
  if (!ok) {
    st = TensorStore{};
    for (Staged& it : items) *it.slot = nullptr;
  }
  return ok;
}

transcribe_status init_ctc(const ParakeetHParams& hp, const ParakeetWeights& w, Decoder& d) {
  CtcHead& c = d.ctc;
  c.C = hp.ctc_classes;
  c.D = hp.d_model;
  // The blank is the last class: 1025 classes put it at 1024.
  c.blank = c.C - 1;
  if (!read_tensor_to_f32(w.ctc_w, c.w) || !read_tensor_to_f32(w.ctc_b, c.b)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Only the count is compared, C·D values; decode_ctc reads them as one row of D per class.
  const size_t want = static_cast<size_t>(c.C) * static_cast<size_t>(c.D);
  if (c.w.size() != want) {
    log_printf(kErr, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", c.w.size(), want);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (c.b.size() != static_cast<size_t>(c.C)) {
    log_printf(kErr, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", c.b.size(), c.C);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // CTC has neither durations nor a symbol limit; values from an earlier set-up are cleared.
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
  if (!readable(w.pred_embed)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const auto embed_size = static_cast<size_t>(ggml_nelements(w.pred_embed));
  // embed_row addresses a token as one row, so the first dimension must be H and the data
  // contiguous; the count alone would let a transposed V by H table through.
  if (embed_size != static_cast<size_t>(p.V) * H || w.pred_embed->ne[0] != p.H || !ggml_is_contiguous(w.pred_embed)) {
    log_printf(kErr, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu", embed_size,
               static_cast<size_t>(p.V) * H);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  p.embed = w.pred_embed;
  // Sized once before the loop, because the staged items keep pointers into these layers until
  // place has run.
  p.layers.assign(w.lstm.size(), {});
  std::vector<Staged> staged;
  for (size_t l = 0; l < w.lstm.size(); ++l) {
    LstmLayer& L = p.layers[l];
    const std::string at = "pred.lstm." + std::to_string(l) + ".";
    // An LSTM computes three gates and a cell candidate, each H wide, so both matrices map H
    // inputs to 4·H outputs. For H = 640 that is 1,638,400 values each, and 2560 for the bias.
    Staged wx{&L.wx, at + "Wx", p.H, 4 * p.H}, wh{&L.wh, at + "Wh", p.H, 4 * p.H};
    Staged b{&L.bias, at + "bias", 4 * p.H, 0};
    if (!stage(w.lstm[l].wx, wx) || !stage(w.lstm[l].wh, wh) || !stage(w.lstm[l].bias, b))
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (wx.size() != 4 * H * H || wh.size() != 4 * H * H) {
      log_printf(kErr, "parakeet decoder: pred.lstm.%zu Wx/Wh wrong size", l);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (b.size() != 4 * H) {
      log_printf(kErr, "parakeet decoder: pred.lstm.%zu bias wrong size", l);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    staged.push_back(std::move(wx));
    staged.push_back(std::move(wh));
    staged.push_back(std::move(b));
  }
  // Only adds a more precise message; place makes the same lookup and returns the failure.
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr)
    log_printf(kErr, "parakeet decoder: ggml CPU backend init failed (pred)");
  if (!place(p.store, staged)) {
    log_printf(kErr, "parakeet decoder: predictor ggml weight build failed");
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  // Set last, so a predictor whose set-up stopped half-way is not marked usable.
  p.ready = true;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status init_joint(const ParakeetHParams& hp, const ParakeetWeights& w, JointWeights& j) {
  j.D = hp.d_model;
  j.H = hp.predictor_hidden;
  j.J = hp.joint_hidden;
  // The extra outputs follow the vocabulary in the joint's result; this is where the TDT search
  // looks for its duration logits.
  j.N = hp.predictor_vocab + hp.joint_num_extra_outputs;
  j.activation = hp.joint_activation;
  const int64_t D = j.D, H = j.H, J = j.J, N = j.N;
  std::vector<Staged> st;
  st.push_back({&j.enc_w, "joint.enc.weight", D, J});
  st.push_back({&j.enc_b, "joint.enc.bias", J, 0});
  st.push_back({&j.pred_w, "joint.pred.weight", H, J});
  st.push_back({&j.pred_b, "joint.pred.bias", J, 0});
  st.push_back({&j.out_b, "joint.out.bias", N, 0});
  // The indices follow the push order above, so a new entry belongs at the end or the pairs below
  // shift.
  if (!stage(w.joint_enc_w, st[0]) || !stage(w.joint_enc_b, st[1]) || !stage(w.joint_pred_w, st[2]) ||
      !stage(w.joint_pred_b, st[3]) || !stage(w.joint_out_b, st[4]))
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (w.joint_out_w == nullptr) {
    log_printf(kErr, "parakeet decoder: joint out_w missing");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Checks each dimension, as the product cannot show a swap: 640 by 1030 and 1030 by 640 both
  // hold 659,200 values.
  if (w.joint_out_w->ne[0] != j.J || w.joint_out_w->ne[1] != j.N) {
    log_printf(kErr, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
               static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]), j.J, j.N);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  st.push_back({&j.out_w, "joint.out.weight", J, N});
  if (!stage(w.joint_out_w, st[5])) {
    log_printf(kErr, "parakeet decoder: joint ggml weight build failed");
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  for (const Staged& x : st) {
    // A vector has ne1 = 0, which counts as one row here; otherwise its expected size would be 0.
    if (x.size() != static_cast<size_t>(x.ne0 * (x.ne1 > 0 ? x.ne1 : 1))) {
      log_printf(kErr, "parakeet decoder: joint ggml weight build failed");
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  }
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr)
    log_printf(kErr, "parakeet decoder: ggml CPU backend init failed");
  if (!place(j.store, st)) {
    log_printf(kErr, "parakeet decoder: joint ggml weight build failed");
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  j.ready = true;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

void init_lstm_state(LstmState& s, int32_t n_layers, int32_t H) {
  s.h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(H), 0.0f));
  s.c.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(H), 0.0f));
}

// `out` must have room for H floats. A negative token, one past the vocabulary or a failed row
// conversion all yield zeros, so the start of a decode needs no special case.
void embed_row(const PredictorWeights& p, int32_t token, float* out) {
  if (p.embed != nullptr && token >= 0 && token < p.V && row_to_f32(p.embed, token, out)) return;
  std::fill_n(out, p.H, 0.0f);
}

bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
  if (!readable(t)) return false;
  // Resized only once the tensor is readable; an unreadable one leaves `out` untouched.
  out.resize(static_cast<size_t>(ggml_nelements(t)));
  return tensors_to_f32({{t, out.data()}});
}

transcribe_status init_decoder(const ParakeetHParams& hp, const ParakeetWeights& w, Decoder& d) {
  d.head = hp.head_kind;
  // Returns before the predictor and joint are set up, so a fresh CTC decoder never has them
  // marked ready and the transducer searches refuse it.
  if (hp.head_kind == HeadKind::ctc) return init_ctc(hp, w, d);
  if (transcribe_status st = init_predictor(hp, w, d.pred); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = init_joint(hp, w, d.joint); st != TRANSCRIBE_STATUS_OK) return st;
  d.durations = hp.tdt_durations;
  // RNN-T gets a fixed limit of 10 symbols per frame; only TDT reads it from the model.
  d.max_symbols = hp.head_kind == HeadKind::tdt ? hp.tdt_max_symbols : 10;
  // The vocabulary size counts the blank as its last id, so the search's argmax over V can choose
  // it.
  d.blank_id = d.last_id = hp.predictor_vocab - 1;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
