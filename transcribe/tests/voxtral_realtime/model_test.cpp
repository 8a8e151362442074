// Loading real-time Voxtral files: every key and tensor check, the
// capabilities, and sessions.
#include <gtest/gtest.h>

#include "support/voxtral_realtime_tiny.hpp"
#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime::test {
namespace {

// Builds tiny models from make_weights() and keys(), loads them, and checks what the loader
// refuses or reports. The first test spoils one key or tensor of a valid file per case and expects
// one exact message. The others load good files and read back variant, capabilities and token
// settings, or hand session_init a bare transcribe_model. An Engine holds the loaded model, so a
// null e.model ends a test before anything is read through it.
TEST(VoxtralRealtimeModel, KeyAndTensorChecks) {
  using Case = cohere::test::RefusedFile;
  using cohere::test::KeyEdit;
  auto u32 = [](const char* key, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, key, v); }; };
  // Both helpers return a closure that runs later, when the file's keys are written. It captures
  // the char pointers and not the text, so key and value must outlive the table, as string
  // literals do.
  auto str = [](const char* key, const char* v) { return [=](gguf_context* g) { gguf_set_val_str(g, key, v); }; };
  // Each row gives a name, a key edit, a weight edit, tensor type overrides and the expected
  // message; an empty {} leaves that part as the fixture has it. Values sit just past a limit
  // where there is one: id 40 with a vocabulary of 40 (last valid id 39), or 0x80000000 layers,
  // one more than an int32_t holds. The projector row expects 16 because 2 encoder frames of width
  // 8 are joined.
  const std::vector<Case> cases = {
      {"pad type", str("stt.voxtral_realtime.streaming_pad_token_id", "32"), {}, {},
       "voxtral_realtime: streaming_pad_token_id wrong type"},
      {"pad outside", u32("stt.voxtral_realtime.streaming_pad_token_id", V), {}, {},
       "voxtral_realtime: streaming_pad_token_id (40) outside the decoder vocabulary (40)"},
      {"pad past the i32 range", u32("stt.voxtral_realtime.streaming_pad_token_id", 0xFFFFFFFFu), {}, {},
       "stt.voxtral_realtime.streaming_pad_token_id = 4294967295 is out of range for a token id"},
      {"untied", [](gguf_context* g) { gguf_set_val_bool(g, "stt.voxtral_realtime.decoder.tie_word_embeddings", false); },
       {}, {}, "voxtral_realtime: decoder expects tied lm_head"},
      {"mha", u32("stt.voxtral_realtime.encoder.n_kv_heads", 1), {}, {},
       "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
      {"time width", u32("stt.voxtral_realtime.time.embed_dim", 32), {}, {},
       "voxtral_realtime: time_embed_dim (32) != dec_hidden (48)"},
      {"projector", u32("stt.voxtral_realtime.projector.input_dim", 24), {}, {},
       "voxtral_realtime: projector input_dim (24) != enc_d_model*downsample (16)"},
      {"frames per token", u32("stt.voxtral_realtime.projector.audio_length_per_tok", 0), {}, {},
       "voxtral_realtime: downsample_factor (2), audio_length_per_tok (0) and decoder sliding_window (8192) must be "
       "at least 1"},
      {"hop", u32("stt.frontend.hop_length", 0), {}, {}, "voxtral_realtime: frontend sizes invalid"},
      {"encoder act", str("stt.voxtral_realtime.encoder.hidden_act", "gelu"), {}, {},
       "voxtral_realtime: unsupported encoder hidden_act \"gelu\""},
      {"huge", u32("stt.voxtral_realtime.decoder.n_layers", 0x80000000u), {}, {},
       "voxtral_realtime: \"stt.voxtral_realtime.decoder.n_layers\" = 2147483648 is out of range"},
      {"vocab", u32("stt.voxtral_realtime.decoder.vocab_size", 41), {}, {},
       "voxtral_realtime: tokenizer vocab (40) != decoder vocab_size (41)"},
      {"no freq", {}, [](WeightMap& w) { w.erase("dec.time_embed.inv_freq"); }, {},
       "voxtral_realtime: missing tensor \"dec.time_embed.inv_freq\""},
      {"enc gate up", {}, {}, {{"enc.blocks.0.ffn.up.weight", GGML_TYPE_F16}},
       "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 0"},
      {"dec gate up", {}, {}, {{"dec.blocks.1.ffn.up.weight", GGML_TYPE_F16}},
       "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1"},
  };
  // keys(edit) applies the edit to an otherwise valid key set, so the message can be traced to
  // that one change.
  cohere::test::expect_refused("rt_bad_", cases, make_weights(), [](KeyEdit edit) { return keys(edit); });
}

TEST(VoxtralRealtimeModel, CapabilitiesAndDefaults) {
  Engine e("rt_caps", keys(), make_weights());
  ASSERT_NE(e.model, nullptr);
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "voxtral-mini-4b-realtime-2602");
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(caps.sample_rate, 16000u);
  EXPECT_TRUE(caps.streaming);
  EXPECT_FALSE(caps.translate);
  EXPECT_EQ(caps.max_audio_ms, 0);
  const auto& m = *static_cast<const Model*>(e.model);
  EXPECT_EQ(m.tokens.pad_id, 32);
  EXPECT_EQ(m.tokens.n_left_pad, 32);

  // Here the file names its own variant and sets the translate capability; both must win over the
  // defaults checked above.
  Engine named("rt_variant", keys([](gguf_context* g) {
                 gguf_set_val_str(g, "stt.variant", "my-variant");
                 gguf_set_val_bool(g, "stt.capability.translate", true);
               }),
               make_weights());
  ASSERT_NE(named.model, nullptr);
  EXPECT_STREQ(transcribe_model_variant_string(named.model), "my-variant");
  // caps still holds the first model's answer, with translate false, so true here proves that the
  // call overwrote it.
  ASSERT_EQ(transcribe_model_get_capabilities(named.model, &caps), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(caps.translate);
}

TEST(VoxtralRealtimeModel, SessionsOnlyForTheirFamily) {
  // This object is no Model, and casting it to one would be undefined behaviour. The refusal has
  // to come first, and the output pointer must stay null.
  transcribe_model other;
  transcribe_session* s = nullptr;
  EXPECT_EQ(session_init(&other, nullptr, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
}  // namespace transcribe::voxtral_realtime::test
