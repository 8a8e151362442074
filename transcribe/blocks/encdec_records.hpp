// The records both Moonshine families share: the hyper-parameters of the
// encoder-decoder pair, an encoder layer's weights, the binding of the layer
// weights and the reading of the keys both carry under their own prefix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/encdec_decoder.hpp"
#include "core/weights.hpp"
#include "gguf.h"
#include "transcribe.h"

namespace transcribe::encdec {

struct EncDecHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_ffn_dim = 0;
  std::string dec_activation;
  int32_t vocab_size = 0;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t decoder_start_token_id = -1;
  float partial_rotary_factor = 0.9f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::string frontend_type;
  int32_t sample_rate = 0;
  bool lang_detect = false;
  bool translate = false;
  bool timestamps = false;
};

struct EncoderLayer {
  ggml_tensor *norm_attn = nullptr, *q = nullptr, *k = nullptr, *v = nullptr, *out = nullptr;
  ggml_tensor *norm_ffn = nullptr, *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

// n encoder layers of width D with attention width A and feed-forward width F.
void bind_encoder_layers(gguf::TensorBinder& b, std::vector<EncoderLayer>& layers, int32_t n, int64_t D, int64_t A,
                         int64_t F);
// n decoder layers of width D with a gated feed-forward of width F.
void bind_decoder_layers(gguf::TensorBinder& b, std::vector<DecoderLayer>& layers, int32_t n, int64_t D, int64_t F);

// Reads keys "<prefix>.<name>" one after another; the first failure sets
// `st` and later reads do nothing. Log lines start with `who`.
struct KeyReader {
  const gguf_context* ctx;
  const char* prefix;
  const char* who;
  transcribe_status st = TRANSCRIBE_STATUS_OK;

  void u32(const char* name, int32_t& out);
  void opt_u32(const char* name, int32_t def, int32_t& out);
  void f32(const char* name, float& out);
  void opt_f32(const char* name, float def, float& out);
  void str(const char* name, std::string& out);
  void opt_bool(const char* name, bool def, bool& out);
  void ints(const char* name, std::vector<int32_t>& out);  // a u32 or i32 array
};

// "encoder.n_layers" … "encoder.activation"; `head_dim`, when given, is read
// after the key/value heads.
void read_encoder(KeyReader& r, EncDecHParams& hp, int32_t* head_dim);
// The decoder's keys, its vocabulary, special tokens and rotation, in the same way.
void read_decoder(KeyReader& r, EncDecHParams& hp, int32_t* head_dim, bool tie_default, float rotary_default);
// The front end and the capability keys, which carry no family prefix.
void read_frontend(KeyReader& r, EncDecHParams& hp);

// Special token ids past the vocabulary would make ggml's row gather abort.
transcribe_status check_token_ids(const EncDecHParams& hp, const char* prefix, const char* who);

}  // namespace transcribe::encdec
