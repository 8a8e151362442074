// Loading Moonshine files: every key and tensor check gives its status and
// its log line, and a damaged file never brings the process down.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "moonshine/model.hpp"
#include "support/log_capture.hpp"
#include "support/moonshine_cpu.hpp"
#include "transcribe.h"

namespace transcribe::moonshine {
namespace {

// Writes small model files, each with at most one thing wrong, and checks the status, the returned
// model and the log line that the loader gives for them. A table row says how to change the keys,
// the weights or the stored tensor types of a valid file, and one loop builds, loads and frees
// each row in turn. Two further tests look at the capabilities of a loaded model and at files that
// are cut short or have a byte flipped.
struct Case {
  const char* what;
  // Changes the file's keys before it is written; left empty when the row is about tensors.
  std::function<void(gguf_context*)> edit;
  // Changes the shapes, the data or the set of tensors; it works on weights made anew for the row.
  std::function<void(test::WeightMap&)> weights;
  // Gives the stored type of single tensors by name, for the rows about half-precision and
  // quantised tensors.
  std::map<std::string, ggml_type> types;
  transcribe_status status;
  // Null where only the status is checked: in rows that must load, and in one whose refusal is
  // logged by a shared check.
  const char* line;  // the log line, or null
};

void u32(gguf_context* g, const char* k, uint32_t v) { gguf_set_val_u32(g, k, v); }
// The values are handed over as raw 32-bit integers, so `t` has to be a 32-bit integer type; the
// two in use, u32 and i32, read small positive values alike.
void arr(gguf_context* g, const char* k, std::vector<int32_t> v, gguf_type t = GGUF_TYPE_UINT32) {
  gguf_set_arr_data(g, k, t, v.data(), v.size());
}

// Writes the file, loads it and removes it whatever the result. On success the caller owns `*out`
// and frees it.
transcribe_status load(const std::string& name, const test::Spec& s, const test::WeightMap& w,
                       const std::function<void(gguf_context*)>& edit, const std::map<std::string, ggml_type>& types,
                       transcribe_model** out) {
  const std::string path = whisper::test::temp_path(name);
  // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has one to
  // give back.
  EXPECT_TRUE(test::write_gguf(path, s, w, edit, types));
  // Called for its side effect: the first call loads the backends, which have to be registered
  // before a model is loaded.
  test::cpu_backend();
  const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, out);
  std::filesystem::remove(path);
  return st;
}

// Each row starts from the same valid tiny model, 16 wide with 12 tokens in its vocabulary, and
// these are the numbers that appear in the expected lines. Rows that must load sit beside those
// that must not, so a check that grows too strict fails as well: a rotary factor of exactly 1 is
// accepted, 0 and 1.5 are refused.
TEST(MoonshineModel, KeyAndTensorChecks) {
  const auto bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const Case cases[] = {
      {"four strides", [](gguf_context* g) { arr(g, "stt.moonshine.conv_stem.strides", {3, 2, 2, 2}); }, {}, {}, bad,
       "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=4)"},
      {"n_kv_heads as text", [](gguf_context* g) { gguf_set_val_str(g, "stt.moonshine.encoder.n_kv_heads", "2"); }, {},
       {}, bad, "moonshine: KV stt.moonshine.encoder.n_kv_heads has wrong type"},
      {"kernels as floats",
       [](gguf_context* g) {
         // The right numbers in the wrong element type: the loader has to refuse by type and not
         // convert. The 6 in the expected line is the value of GGUF_TYPE_FLOAT32.
         const float k[] = {7, 3, 3};
         gguf_set_arr_data(g, "stt.moonshine.conv_stem.kernel_sizes", GGUF_TYPE_FLOAT32, k, 3);
       },
       {}, {}, bad, "moonshine: KV stt.moonshine.conv_stem.kernel_sizes array element type is not u32/i32 (got 6)"},
      {"kernels as i32", [](gguf_context* g) { arr(g, "stt.moonshine.conv_stem.kernel_sizes", {7, 3, 3}, GGUF_TYPE_INT32); },
       {}, {}, TRANSCRIBE_STATUS_OK, nullptr},
      {"strides not an array", [](gguf_context* g) { u32(g, "stt.moonshine.conv_stem.strides", 2); }, {}, {}, bad,
       "moonshine: KV stt.moonshine.conv_stem.strides is not an array"},
      {"last channel off", [](gguf_context* g) { arr(g, "stt.moonshine.conv_stem.channels", {16, 24, 17}); }, {}, {}, bad,
       "moonshine: conv stem channels [16, 24, 17] disagree with enc_d_model=16"},
      {"rotary 0", [](gguf_context* g) { gguf_set_val_f32(g, "stt.moonshine.partial_rotary_factor", 0.0f); }, {}, {}, bad,
       "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"rotary 1.5", [](gguf_context* g) { gguf_set_val_f32(g, "stt.moonshine.partial_rotary_factor", 1.5f); }, {}, {},
       bad, "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
      {"rotary 1", [](gguf_context* g) { gguf_set_val_f32(g, "stt.moonshine.partial_rotary_factor", 1.0f); }, {}, {},
       TRANSCRIBE_STATUS_OK, nullptr},
      {"eos past the vocabulary", [](gguf_context* g) { u32(g, "stt.moonshine.eos_token_id", 12); }, {}, {}, bad,
       "moonshine: stt.moonshine.eos_token_id=12 is outside the vocabulary [0, 12)"},
      {"start token past the vocabulary", [](gguf_context* g) { u32(g, "stt.moonshine.decoder_start_token_id", 99999); },
       {}, {}, bad, "moonshine: stt.moonshine.decoder_start_token_id=99999 is outside the vocabulary [0, 12)"},
      {"eos past the i32 range", [](gguf_context* g) { u32(g, "stt.moonshine.eos_token_id", 4294967295u); }, {}, {}, bad,
       nullptr},  // refused with the value by the check every family shares (tests/load_checks)
      {"zero stride", [](gguf_context* g) { arr(g, "stt.moonshine.conv_stem.strides", {3, 0, 2}); }, {}, {}, bad,
       "moonshine: stt.moonshine.conv_stem.strides entry 1 (0) outside [1, 16000]"},
      {"huge kernel", [](gguf_context* g) { arr(g, "stt.moonshine.conv_stem.kernel_sizes", {16001, 3, 3}); }, {}, {}, bad,
       "moonshine: stt.moonshine.conv_stem.kernel_sizes entry 0 (16001) outside [1, 16000]"},
      {"head padding too wide", [](gguf_context* g) { u32(g, "stt.moonshine.pad_head_dim_to_multiple_of", 2048); }, {},
       {}, bad, "moonshine: stt.moonshine.pad_head_dim_to_multiple_of=2048 outside [0, 1024]"},
      {"mel front end", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.type", "mel"); }, {}, {}, bad,
       "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
      {"8 kHz", [](gguf_context* g) { u32(g, "stt.frontend.sample_rate", 8000); }, {}, {}, bad,
       "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
      {"two groups", [](gguf_context* g) { u32(g, "stt.moonshine.conv_stem.groupnorm_num_groups", 2); }, {}, {}, bad,
       "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
      {"untied", [](gguf_context* g) { gguf_set_val_bool(g, "stt.moonshine.decoder.tie_word_embeddings", false); }, {}, {},
       bad, "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
      {"relu encoder", [](gguf_context* g) { gguf_set_val_str(g, "stt.moonshine.encoder.activation", "relu"); }, {}, {},
       bad, "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
      {"heads do not divide", [](gguf_context* g) { u32(g, "stt.moonshine.encoder.n_heads", 3); }, {}, {}, bad,
       "moonshine: enc d_model (16) not divisible by n_heads (3)"},
      {"decoder width differs", [](gguf_context* g) { u32(g, "stt.moonshine.decoder.d_model", 32); }, {}, {}, bad,
       "moonshine: encoder d_model (16) != decoder d_model (32); cross-attn would mismatch"},
      {"missing width", [](gguf_context* g) { gguf_remove_key(g, "stt.moonshine.encoder.d_model"); }, {}, {}, bad,
       "moonshine: required KV \"stt.moonshine.encoder.d_model\" missing or wrong type"},
      // Spare tensors keep the file big enough that the count reaches the family's own limit.
      {"too many layers", [](gguf_context* g) { u32(g, "stt.moonshine.encoder.n_layers", 65); },
       [](test::WeightMap& w) {
         // One-element tensors under names of their own, so they add to the file without replacing
         // a weight of the model.
         for (int i = 0; i < 8; ++i) w["spare." + std::to_string(i)] = {{1}, {0.0f}};
       },
       {}, bad,
       "moonshine: layer counts (enc=65, dec=2) exceed 64"},
      {"missing tensor", {}, [](test::WeightMap& w) { w.erase("dec.blocks.1.ffn.fc2.bias"); }, {}, bad,
       "moonshine: missing tensor \"dec.blocks.1.ffn.fc2.bias\""},
      {"narrow key weight", {}, [](test::WeightMap& w) { w["enc.blocks.0.attn.k.weight"].ne = {16, 8}; }, {}, bad,
       "moonshine: tensor \"enc.blocks.0.attn.k.weight\" shape mismatch: expected ne[1]=16, got 8"},
      {"quantised norm", {}, {}, {{"enc.final_norm.weight", GGML_TYPE_F16}}, bad,
       "moonshine: tensor \"enc.final_norm.weight\" type mismatch: expected one of {f32}, got f16"},
      {"quantised matrix", {}, {}, {{"enc.blocks.0.ffn.fc2.weight", GGML_TYPE_Q8_0}}, TRANSCRIBE_STATUS_OK, nullptr},
      {"half conv", {}, {}, {{"enc.conv.1.weight", GGML_TYPE_F16}}, TRANSCRIBE_STATUS_OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Spec s;
    // Made again for each row, so one row's edits cannot reach the next.
    test::WeightMap w = test::make_weights(s);
    // An empty function tests false, so rows that give `{}` keep the weights as they are.
    if (c.weights) c.weights(w);
    // The table edit changes only the shape. 16 × 8 is 128 values, so the data is cut from 256 to
    // match; otherwise shape and data would disagree before the loader's shape check came into
    // play.
    if (std::string(c.what) == "narrow key weight") w["enc.blocks.0.attn.k.weight"].data.resize(128);
    // A capture for each row, so a line logged by an earlier row cannot satisfy this one.
    whisper::test::LogCapture log;
    transcribe_model* m = nullptr;
    // EXPECT throughout the loop, so one failing row does not hide the results of those after it.
    EXPECT_EQ(load("case.gguf", s, w, c.edit, c.types, &m), c.status);
    // The out pointer has to agree with the status: a model on success, still null on every
    // refusal.
    EXPECT_EQ(m != nullptr, c.status == TRANSCRIBE_STATUS_OK);
    if (c.line != nullptr) {
      // On failure this prints the last line that was logged, which usually shows which check
      // fired instead; an empty log prints nothing.
      EXPECT_TRUE(log.contains(c.line)) << (log.lines().empty() ? "" : log.lines().back().text);
    }
    // Reached by refused rows too, with `m` null.
    transcribe_model_free(m);
  }
}

TEST(MoonshineModel, VariantAndAudioLimit) {
  test::Spec s;
  s.max_pos = 194;
  transcribe_model* m = nullptr;
  // ASSERT here, since everything below needs a loaded model.
  ASSERT_EQ(load("variant.gguf", s, test::make_weights(s), {}, {}, &m), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_model_variant_string(m), "moonshine");
  EXPECT_STREQ(transcribe_model_arch_string(m), "moonshine");
  transcribe_capabilities caps;
  // The struct is initialised before the query fills it in.
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(m, &caps), TRANSCRIBE_STATUS_OK);
  // The limit follows from the positions set above: 194 × 250 ms = 48500 ms.
  EXPECT_EQ(caps.max_audio_ms, 48500);
  EXPECT_EQ(caps.sample_rate, 16000);
  // The static_cast checks nothing at run time; it holds because the file just loaded is a
  // Moonshine model.
  EXPECT_EQ(static_cast<MoonshineModel*>(m)->hparams.enc_n_kv_heads, 2);  // defaults to n_heads
  transcribe_model_free(m);
}

TEST(MoonshineModel, DamagedFilesAreRefused) {
  test::Spec s;
  const std::string path = whisper::test::temp_path("whole.gguf");
  // Without a written file there would be no bytes to cut or flip, both loops would run zero times
  // and the test would pass having loaded nothing.
  ASSERT_TRUE(test::write_gguf(path, s, test::make_weights(s)));
  // `load_damaged_copies` does not load the backends itself, so it is done here before the first
  // load.
  test::cpu_backend();
  test::load_damaged_copies(path);
}

}  // namespace
}  // namespace transcribe::moonshine
