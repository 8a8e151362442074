// Loading streaming Moonshine files: each check gives its status and its log line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/log_capture.hpp"
#include "support/moonshine_cpu.hpp"
#include "support/moonshine_streaming_engine.hpp"

namespace transcribe::moonshine_streaming {
namespace {

using test::Spec;

// Writes small model files with one property changed, loads them and checks the status and the log
// line; u32 shortens the metadata edits in the table. Further tests check the reported variant and
// capabilities, an adapter that joins two widths, and damaged copies of a valid file. A load that
// fails must leave the model pointer null.
void u32(gguf_context* g, const char* k, uint32_t v) { gguf_set_val_u32(g, k, v); }

TEST(StreamingModel, KeyAndTensorChecks) {
  const auto bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  struct Case {
    const char* what;
    // Runs before the weights are made, so metadata and tensor shapes change together and the file
    // stays consistent.
    std::function<void(Spec&)> spec;
    // Changes the metadata alone, so a key can contradict the tensors or the other keys.
    std::function<void(gguf_context*)> edit;
    transcribe_status status;
    // Null where the log is not checked, as for files that load.
    const char* line;
  };
  // Several cases sit right at a limit: rotary factor 1 loads while 0 is refused, and token id 12
  // is the first outside a vocabulary of 12. Encoder and decoder heads follow different rules. The
  // encoder may be wider than its heads, so 2 heads of 4 fit in 16 but 2 of 16 need 32 and do not;
  // the decoder needs equality, so 2 heads of 4 are refused against 16.
  const Case cases[] = {
      {"mel front end", {}, [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.type", "mel"); }, bad,
       "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
      {"8 kHz", {}, [](gguf_context* g) { u32(g, "stt.frontend.sample_rate", 8000); }, bad,
       "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
      {"rotary 1", {}, [](gguf_context* g) { gguf_set_val_f32(g, "stt.moonshine_streaming.partial_rotary_factor", 1.0f); },
       TRANSCRIBE_STATUS_OK, nullptr},
      {"rotary 0", {}, [](gguf_context* g) { gguf_set_val_f32(g, "stt.moonshine_streaming.partial_rotary_factor", 0.0f); },
       bad, "moonshine_streaming: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"rotary 1.5", {}, [](gguf_context* g) { gguf_set_val_f32(g, "stt.moonshine_streaming.partial_rotary_factor", 1.5f); },
       bad, "moonshine_streaming: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
      {"windows one too many", {},
       [](gguf_context* g) {
         // Two layers need two pairs, so four entries are right and this fifth one belongs to no
         // layer.
         const int32_t w[] = {3, 2, 3, 1, 2};
         gguf_set_arr_data(g, "stt.moonshine_streaming.encoder.sliding_windows", GGUF_TYPE_INT32, w, 5);
       },
       bad, "moonshine_streaming: encoder.sliding_windows length 5 != 2 * n_layers (2)"},
      {"windows as floats", {},
       [](gguf_context* g) {
         // The count of four is right here, so the refusal comes from the element type alone; the
         // 6 in the message is the GGUF number for float32.
         const float w[] = {3, 2, 3, 1};
         gguf_set_arr_data(g, "stt.moonshine_streaming.encoder.sliding_windows", GGUF_TYPE_FLOAT32, w, 4);
       },
       bad, "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not u32/i32 (got 6)"},
      {"eos past the i32 range", {}, [](gguf_context* g) { u32(g, "stt.moonshine_streaming.eos_token_id", 4294967295u); },
       bad, nullptr},  // refused with the value by the check every family shares (tests/load_checks)
      {"eos past the vocabulary", {}, [](gguf_context* g) { u32(g, "stt.moonshine_streaming.eos_token_id", 12); }, bad,
       "moonshine_streaming: stt.moonshine_streaming.eos_token_id=12 is outside the vocabulary [0, 12)"},
      {"frame length 0", {}, [](gguf_context* g) { u32(g, "stt.moonshine_streaming.encoder.frame_len", 0); }, bad,
       "moonshine_streaming: invalid encoder frame_len=0"},
      {"frame length 16001", {}, [](gguf_context* g) { u32(g, "stt.moonshine_streaming.encoder.frame_len", 16001); }, bad,
       "moonshine_streaming: stt.moonshine_streaming.encoder.frame_len=16001 outside [1, 16000]"},
      {"head padding too wide", {},
       [](gguf_context* g) { u32(g, "stt.moonshine_streaming.pad_head_dim_to_multiple_of", 1025); }, bad,
       "moonshine_streaming: stt.moonshine_streaming.pad_head_dim_to_multiple_of=1025 outside [0, 1024]"},
      {"wider encoder", [](Spec& s) { s.hde = 4; }, {}, TRANSCRIBE_STATUS_OK, nullptr},
      {"narrow encoder", {}, [](gguf_context* g) { u32(g, "stt.moonshine_streaming.encoder.head_dim", 16); }, bad,
       "moonshine_streaming: encoder d_model (16) < n_heads (2) * head_dim (16)"},
      {"decoder heads off", {}, [](gguf_context* g) { u32(g, "stt.moonshine_streaming.decoder.head_dim", 4); }, bad,
       "moonshine_streaming: decoder d_model (16) != n_heads (2) * head_dim (4)"},
      {"tied head", {}, [](gguf_context* g) { gguf_set_val_bool(g, "stt.moonshine_streaming.decoder.tie_word_embeddings", true); },
       bad, "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate proj_out.weight)"},
      {"hidden size differs", {}, [](gguf_context* g) { u32(g, "stt.moonshine_streaming.encoder_hidden_size", 8); }, bad,
       "moonshine_streaming: encoder_hidden_size (8) disagrees with encoder.d_model (16)"},
      {"n_kv_heads as text", {},
       [](gguf_context* g) { gguf_set_val_str(g, "stt.moonshine_streaming.encoder.n_kv_heads", "2"); }, bad,
       "moonshine_streaming: KV stt.moonshine_streaming.encoder.n_kv_heads has wrong type"},
      {"projection missing", {}, [](gguf_context* g) { gguf_set_val_bool(g, "stt.moonshine_streaming.adapter_has_proj", true); },
       bad, "moonshine_streaming: missing tensor \"adapter.proj.weight\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new spec for each case, so a change made by one does not carry over to the next.
    Spec s;
    // Most cases leave this function empty, and calling an empty std::function throws.
    if (c.spec) c.spec(s);
    const std::string path = whisper::test::temp_path("case.gguf");
    ASSERT_TRUE(test::write_gguf(path, s, test::make_weights(s), c.edit));
    moonshine::test::cpu_backend();
    // The capture begins after the file is written, so it holds lines from this case's load and
    // none from earlier cases.
    whisper::test::LogCapture log;
    transcribe_model* m = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &m), c.status);
    EXPECT_EQ(m != nullptr, c.status == TRANSCRIBE_STATUS_OK);
    if (c.line != nullptr) {
      // On a mismatch the last captured line is printed, which shows the reason the loader really
      // gave.
      EXPECT_TRUE(log.contains(c.line)) << (log.lines().empty() ? "" : log.lines().back().text);
    }
    // This also runs for refused files, where m is still null.
    transcribe_model_free(m);
    std::filesystem::remove(path);
  }
}

TEST(StreamingModel, VariantLimitsAndCapabilities) {
  Spec s;
  test::Engine e("variant.gguf", test::make_weights(s), s);
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "moonshine-streaming");
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_STATUS_OK);
  // That is 16000 ms, or 16 seconds.
  EXPECT_EQ(caps.max_audio_ms, 64 * 250);
  EXPECT_TRUE(caps.streaming);
}

// A projecting adapter lets the encoder be wider than the decoder.
TEST(StreamingModel, ProjectingAdapterBridgesWidths) {
  Spec s;
  s.proj = true;
  // Two heads of 12 fill the encoder width of 24, while the decoder stays at 16, so the adapter's
  // projection has to map 24 values to 16.
  s.De = 24;
  s.hde = 12;
  test::Engine e("proj.gguf", test::hello_world(s), s);
  ASSERT_NE(e.session, nullptr);
  // 3200 samples are 40 frames of 80, which gives the decoder 10 encoder frames.
  ASSERT_EQ(e.run(std::vector<float>(3200, 0.0f)), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "hello world");
}

TEST(StreamingModel, DamagedFilesAreRefused) {
  Spec s;
  const std::string path = whisper::test::temp_path("whole.gguf");
  // The file is valid before it is copied, so a refusal of a copy comes from the damage and not
  // from the model itself.
  ASSERT_TRUE(test::write_gguf(path, s, test::make_weights(s)));
  moonshine::test::cpu_backend();
  moonshine::test::load_damaged_copies(path);
}

}  // namespace
}  // namespace transcribe::moonshine_streaming
