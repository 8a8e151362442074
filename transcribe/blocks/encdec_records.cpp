/*
 * Turns an opened GGUF file into the hyper-parameters and layer weight pointers of an
 * encoder-decoder pair. A KeyReader carries one status through a chain of reads, so callers read
 * key after key and look at `st` once at the end. The encoder and decoder share read_half for the
 * keys they have in common, and the decoder then adds its vocabulary, special tokens and rotation.
 * check_token_ids needs the vocabulary size and ids, so it belongs after read_decoder. The bind
 * functions take their layer counts and widths as arguments, so those must be known first.
 */
#include "blocks/encdec_records.hpp"

#include <string>
#include <utility>

#include "core/gguf_read.hpp"
#include "core/log.hpp"

namespace transcribe::encdec {
namespace {

using Kind = gguf::TensorKind;

// Logs and yields the load error in one expression, so a caller can return it or store it in `st`.
transcribe_status refuse(const char* format, auto... args) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, format, args...);
  return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

// Shapes are given in ggml order, input width first: q, k and v map D to A, and `out` maps A back
// to D. Block numbers in the tensor names start at 0.
void bind_encoder_layers(gguf::TensorBinder& b, std::vector<EncoderLayer>& layers, int32_t n, int64_t D, int64_t A,
                         int64_t F) {
  // Replaces what the vector held and sizes it before the loop, so the references taken below stay
  // valid.
  layers.assign(static_cast<size_t>(n), EncoderLayer{});
  const Kind vec = Kind::f32, mat = Kind::matrix;
  for (int l = 0; l < static_cast<int>(layers.size()); ++l) {
    EncoderLayer& L = layers[static_cast<size_t>(l)];
    L.norm_attn = b.layer("enc.blocks.%d.norm_attn.weight", l, vec, {D});
    L.q = b.layer("enc.blocks.%d.attn.q.weight", l, mat, {D, A});
    L.k = b.layer("enc.blocks.%d.attn.k.weight", l, mat, {D, A});
    L.v = b.layer("enc.blocks.%d.attn.v.weight", l, mat, {D, A});
    L.out = b.layer("enc.blocks.%d.attn.out.weight", l, mat, {A, D});
    L.norm_ffn = b.layer("enc.blocks.%d.norm_ffn.weight", l, vec, {D});
    L.fc1_w = b.layer("enc.blocks.%d.ffn.fc1.weight", l, mat, {D, F});
    L.fc1_b = b.layer("enc.blocks.%d.ffn.fc1.bias", l, vec, {F});
    L.fc2_w = b.layer("enc.blocks.%d.ffn.fc2.weight", l, mat, {F, D});
    L.fc2_b = b.layer("enc.blocks.%d.ffn.fc2.bias", l, vec, {D});
  }
}

// Unlike the encoder, attention here has no width of its own: the self and cross projections are
// all D by D.
void bind_decoder_layers(gguf::TensorBinder& b, std::vector<DecoderLayer>& layers, int32_t n, int64_t D, int64_t F) {
  layers.assign(static_cast<size_t>(n), DecoderLayer{});
  const Kind vec = Kind::f32, mat = Kind::matrix;
  for (int l = 0; l < static_cast<int>(layers.size()); ++l) {
    DecoderLayer& L = layers[static_cast<size_t>(l)];
    L.norm_self = b.layer("dec.blocks.%d.norm_self.weight", l, vec, {D});
    L.self_q = b.layer("dec.blocks.%d.self_attn.q.weight", l, mat, {D, D});
    L.self_k = b.layer("dec.blocks.%d.self_attn.k.weight", l, mat, {D, D});
    L.self_v = b.layer("dec.blocks.%d.self_attn.v.weight", l, mat, {D, D});
    L.self_out = b.layer("dec.blocks.%d.self_attn.out.weight", l, mat, {D, D});
    L.norm_cross = b.layer("dec.blocks.%d.norm_cross.weight", l, vec, {D});
    L.cross_q = b.layer("dec.blocks.%d.cross_attn.q.weight", l, mat, {D, D});
    L.cross_k = b.layer("dec.blocks.%d.cross_attn.k.weight", l, mat, {D, D});
    L.cross_v = b.layer("dec.blocks.%d.cross_attn.v.weight", l, mat, {D, D});
    L.cross_out = b.layer("dec.blocks.%d.cross_attn.out.weight", l, mat, {D, D});
    L.norm_ffn = b.layer("dec.blocks.%d.norm_ffn.weight", l, vec, {D});
    // The gated feed-forward makes two halves of width F in one product, and fc2 reads only F
    // values. With F = 1024, fc1 and its bias have 2048 outputs while fc2 takes 1024 inputs.
    L.fc1_w = b.layer("dec.blocks.%d.ffn.fc1.weight", l, mat, {D, 2 * F});
    L.fc1_b = b.layer("dec.blocks.%d.ffn.fc1.bias", l, vec, {2 * F});
    L.fc2_w = b.layer("dec.blocks.%d.ffn.fc2.weight", l, mat, {F, D});
    L.fc2_b = b.layer("dec.blocks.%d.ffn.fc2.bias", l, vec, {D});
  }
}

namespace {

// Prefix "stt" and name "frontend.type" give "stt.frontend.type". The result is a temporary in
// most callers, so its c_str() lasts only until the end of the calling statement.
std::string full_key(const KeyReader& r, const char* name) { return std::string(r.prefix) + "." + name; }

}  // namespace

// Reads into a local first, so `out` keeps its earlier value when the key is refused.
void KeyReader::u32(const char* name, int32_t& out) {
  if (st != TRANSCRIBE_STATUS_OK) return;
  uint32_t v = 0;
  st = gguf::require_u32(ctx, full_key(*this, name).c_str(), who, v);
  if (st == TRANSCRIBE_STATUS_OK) out = static_cast<int32_t>(v);
}

// Absence and a wrong type differ: a missing key writes `def` over whatever `out` held, while
// result 2 from find_u32 stops the whole chain and leaves `out` alone.
void KeyReader::opt_u32(const char* name, int32_t def, int32_t& out) {
  if (st != TRANSCRIBE_STATUS_OK) return;
  const std::string key = full_key(*this, name);
  uint32_t v = 0;
  const int r = gguf::find_u32(ctx, key.c_str(), v);
  if (r == 2) {
    st = refuse("%s: KV %s has wrong type", who, key.c_str());
    return;
  }
  out = r == 1 ? static_cast<int32_t>(v) : def;
}

void KeyReader::f32(const char* name, float& out) {
  if (st == TRANSCRIBE_STATUS_OK) st = gguf::require_f32(ctx, full_key(*this, name).c_str(), who, out);
}

// Follows opt_u32: only a result of 1 takes the file's value, and a wrong type is an error rather
// than a reason to use the default.
void KeyReader::opt_f32(const char* name, float def, float& out) {
  if (st != TRANSCRIBE_STATUS_OK) return;
  const std::string key = full_key(*this, name);
  float v = def;
  const int r = gguf::find_f32(ctx, key.c_str(), v);
  if (r == 2) {
    st = refuse("%s: KV %s has wrong type", who, key.c_str());
    return;
  }
  out = r == 1 ? v : def;
}

void KeyReader::str(const char* name, std::string& out) {
  if (st == TRANSCRIBE_STATUS_OK) st = gguf::require_str(ctx, full_key(*this, name).c_str(), who, out);
}

void KeyReader::opt_bool(const char* name, bool def, bool& out) {
  if (st == TRANSCRIBE_STATUS_OK) st = gguf::optional_bool(ctx, full_key(*this, name).c_str(), who, def, out);
}

// The order of the tests matters: gguf aborts when asked for the element type of a value that is
// not an array, so the key's presence and its array type are settled first.
void KeyReader::ints(const char* name, std::vector<int32_t>& out) {
  if (st != TRANSCRIBE_STATUS_OK) return;
  const std::string k = full_key(*this, name);
  const char* key = k.c_str();
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) {
    st = refuse("%s: missing required KV %s", who, key);
  } else if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) {
    st = refuse("%s: KV %s is not an array", who, key);
  } else if (const gguf_type t = gguf_get_arr_type(ctx, id); t != GGUF_TYPE_UINT32 && t != GGUF_TYPE_INT32) {
    st = refuse("%s: KV %s array element type is not u32/i32 (got %d)", who, key, static_cast<int>(t));
  } else {
    // Both accepted element types are 32 bits wide, so one pointer type serves for them. The data
    // belongs to the gguf context and is copied; an empty array leaves `out` empty.
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
    out.assign(data, data + gguf_get_arr_n(ctx, id));
  }
}

namespace {

// One half's keys; the decoder's fields when `encoder` is false.
void read_half(KeyReader& r, EncDecHParams& hp, bool encoder, int32_t* head_dim) {
  const std::string part = encoder ? "encoder." : "decoder.";
  auto key = [&](const char* name) { return part + name; };
  int32_t& n_heads = encoder ? hp.enc_n_heads : hp.dec_n_heads;
  r.u32(key("n_layers").c_str(), encoder ? hp.enc_n_layers : hp.dec_n_layers);
  r.u32(key("d_model").c_str(), encoder ? hp.enc_d_model : hp.dec_d_model);
  // Must be read before n_kv_heads, whose default it is: with 8 heads and no n_kv_heads key, the
  // key/value heads become 8 too.
  r.u32(key("n_heads").c_str(), n_heads);
  r.opt_u32(key("n_kv_heads").c_str(), n_heads, encoder ? hp.enc_n_kv_heads : hp.dec_n_kv_heads);
  // A null head_dim means that the key is not asked for, so its absence from the file is no error.
  if (head_dim != nullptr) r.u32(key("head_dim").c_str(), *head_dim);
  r.u32(key("ffn_dim").c_str(), encoder ? hp.enc_ffn_dim : hp.dec_ffn_dim);
  r.str(key("activation").c_str(), encoder ? hp.enc_activation : hp.dec_activation);
}

}  // namespace

void read_encoder(KeyReader& r, EncDecHParams& hp, int32_t* head_dim) { read_half(r, hp, true, head_dim); }

// The family supplies the defaults for tied embeddings and the rotary factor, which replace the
// initial values in EncDecHParams when the keys are missing.
void read_decoder(KeyReader& r, EncDecHParams& hp, int32_t* head_dim, bool tie_default, float rotary_default) {
  read_half(r, hp, false, head_dim);
  r.u32("decoder.vocab_size", hp.vocab_size);
  r.u32("decoder.max_position_embeddings", hp.max_position_embeddings);
  r.opt_bool("decoder.tie_word_embeddings", tie_default, hp.tie_word_embeddings);
  // The special tokens and the keys after them sit directly under the family prefix, without
  // "decoder.".
  r.u32("bos_token_id", hp.bos_token_id);
  r.u32("eos_token_id", hp.eos_token_id);
  r.u32("pad_token_id", hp.pad_token_id);
  r.u32("decoder_start_token_id", hp.decoder_start_token_id);
  r.opt_f32("partial_rotary_factor", rotary_default, hp.partial_rotary_factor);
  r.opt_f32("rope_theta", 10000.0f, hp.rope_theta);
  r.opt_bool("attention_bias", false, hp.attention_bias);
  r.opt_u32("pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to_multiple_of);
}

void read_frontend(KeyReader& r, EncDecHParams& hp) {
  // A second reader with its own prefix starts from the caller's status, so an earlier failure
  // silences these reads as well.
  KeyReader top{r.ctx, "stt", r.who, r.st};
  top.str("frontend.type", hp.frontend_type);
  top.u32("frontend.sample_rate", hp.sample_rate);
  top.opt_bool("capability.lang_detect", false, hp.lang_detect);
  top.opt_bool("capability.translate", false, hp.translate);
  top.opt_bool("capability.timestamps", false, hp.timestamps);
  // Hands the status back; without this a missing front-end key would go unnoticed by the caller.
  r.st = top.st;
}

// `prefix` serves the log line only. The first id at or past vocab_size ends the check: with a
// vocabulary of 32768, id 32767 passes and 32768 is refused.
transcribe_status check_token_ids(const EncDecHParams& hp, const char* prefix, const char* who) {
  const std::pair<const char*, int32_t> ids[] = {
      {"bos_token_id", hp.bos_token_id},
      {"eos_token_id", hp.eos_token_id},
      {"pad_token_id", hp.pad_token_id},
      {"decoder_start_token_id", hp.decoder_start_token_id},
  };
  for (const auto& [name, id] : ids) {
    if (id >= hp.vocab_size)
      return refuse("%s: %s.%s=%d is outside the vocabulary [0, %d)", who, prefix, name, id, hp.vocab_size);
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::encdec
