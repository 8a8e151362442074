// Loading Whisper models from GGUF and legacy files: both carry the same
// network; damaged files are refused with their status and log line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "harness.hpp"
#include "model_files.hpp"
#include "support/log_capture.hpp"
#include "transcribe.h"
#include "whisper/legacy.hpp"
#include "whisper/model.hpp"

namespace transcribe::whisper {
namespace {

using test::LogCapture;
using test::TinySpec;

// Lets unique_ptr release the C handle through the library's own free function. unique_ptr calls
// it only for a non-null pointer, so a refused load, which leaves null, needs no special handling.
struct ModelFree {
    void operator()(transcribe_model* m) const { transcribe_model_free(m); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;

// Passes the handle to out whatever the status, so callers can check both halves of the contract:
// a model on OK, null on refusal. reset also frees a model that out already held.
transcribe_status load(const std::string& path, ModelPtr& out) {
    test::cpu_backend();  // registers the CPU device
    transcribe_model* m = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &m);
    out.reset(m);
    return st;
}

// Call it only after load has answered OK, since it dereferences the pointer. The cast to a
// reference throws std::bad_cast if the loader built another family's model. The result borrows
// from m and must not outlive it.
const WhisperModel& whisper(const ModelPtr& m) { return dynamic_cast<const WhisperModel&>(*m); }

// Removes the file at scope end, also when an ASSERT leaves the test early. The tests declare it
// before their ModelPtr; destruction runs in reverse, so the model is freed while its file still
// exists.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& name) : path(test::temp_path(name)) {}
    ~TempFile() { std::filesystem::remove(path); }
};

// The English-only geometry a legacy file can describe, at toy width.
TinySpec legacy_spec() {
    TinySpec s;
    s.M = 80;
    // The vocabulary size is what marks the file as English-only. The ids must fill it exactly:
    // timestamps start at 50363 and 1500 steps lead to 51863, the last id below 51864.
    s.V = 51864;
    return s;
}

// Gives the GGUF file the ids that the legacy loader is expected to work out for an English-only
// vocabulary, so the two loaded models can be held to the same numbers.
void set_legacy_ids(gguf_context* g) {
    gguf_set_val_u32(g, "stt.whisper.decoder_start_token_id", 50257);
    gguf_set_val_u32(g, "stt.whisper.no_timestamps_token_id", 50362);
    gguf_set_val_u32(g, "stt.whisper.prev_sot_token_id", 50360);
}

TEST(WhisperLoad, GgufAndLegacyFilesLoadTheSameNetwork) {
    const TinySpec spec = legacy_spec();
    test::WeightMap weights = test::make_weights(spec);
    // The legacy layout stores mel filters but no window, so its loader has to compute one. The
    // GGUF side therefore gets the real Hann table in place of the generated weights; otherwise
    // the two front ends would differ.
    weights["frontend.window"].data = hann_periodic_window(400);
    TempFile gguf_file("same.gguf"), bin_file("same.bin");
    ASSERT_TRUE(test::write_gguf(gguf_file.path, spec, weights, set_legacy_ids));
    ASSERT_FALSE(test::write_legacy(bin_file.path, test::make_legacy(spec, weights)).empty());

    ModelPtr from_gguf, from_bin;
    ASSERT_EQ(load(gguf_file.path, from_gguf), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(load(bin_file.path, from_bin), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_model_arch_string(from_bin.get()), "whisper");
    EXPECT_STREQ(transcribe_model_variant_string(from_bin.get()), "whisper.en");
    EXPECT_STREQ(transcribe_model_variant_string(from_gguf.get()), "whisper");

    const auto mel = test::test_mel(spec, 12);
    // The references are computed straight from the weights, not from either model, so an error
    // shared by both loaders would still show. Twelve mel frames become six encoder positions,
    // because the second convolution has a stride of two; hence the 6 given to the decoder.
    const auto enc_ref = test::ref_encoder(weights, spec, mel, 12);
    const std::vector<int32_t> prompt{50257, 50362, 1234};
    for (const ModelPtr* m : {&from_gguf, &from_bin}) {
        const WhisperModel& wm = whisper(*m);
        EXPECT_EQ(wm.hparams.decoder_start_token_id, 50257);
        EXPECT_EQ(wm.hparams.no_timestamps_token_id, 50362);
        // The legacy header has no field for the feed-forward width, so that loader must derive
        // it: four times the model width of 16 gives 64.
        EXPECT_EQ(wm.hparams.enc_ffn_dim, 64);
        ASSERT_TRUE(wm.frontend.has_value());
        EXPECT_EQ(wm.frontend->filterbank(), weights.at("frontend.mel_filterbank").data);
        // A periodic window of 400 has 0.5 - 0.5 cos(2 pi 100 / 400) = 0.5 at sample 100. A
        // symmetric one divides by 399 and gives about 0.502, well outside the tolerance.
        EXPECT_NEAR(wm.frontend->window_values()[100], 0.5, 1e-7);
        const auto enc = run_encoder(wm.weights, wm.hparams, mel, 12);
        ASSERT_EQ(enc.size(), enc_ref.size());
        expect_close(enc, enc_ref, 1e-4);
        // The decoder returns one row of logits for each prompt token. The first spec.V values are
        // the row of the first token, and self-attention is causal, so they must equal a reference
        // run on that token alone even though two more tokens follow.
        const auto logits = run_decoder(wm.weights, wm.hparams, enc, 6, prompt);
        expect_close(std::vector<float>(logits.begin(), logits.begin() + spec.V),
                     test::ref_decoder(weights, spec, enc_ref, 6, {prompt[0]}, true), 1e-4);
    }
}

TEST(WhisperLoad, HalfPrecisionMatricesStayCloseToTheReference) {
    const TinySpec spec;
    const auto weights = test::make_weights(spec);
    TempFile file("half.gguf");
    ASSERT_TRUE(test::write_gguf(file.path, spec, weights, {}, true));
    ModelPtr m;
    ASSERT_EQ(load(file.path, m), TRANSCRIBE_STATUS_OK);
    const WhisperModel& wm = whisper(m);
    // These checks prove that the matrices stayed in half precision after loading. Without them a
    // file written in full precision would also pass, as the tolerance below is looser than the
    // 1e-4 used for full-precision weights.
    ASSERT_EQ(wm.weights.conv0_w->type, GGML_TYPE_F16);
    ASSERT_EQ(wm.weights.token_embd->type, GGML_TYPE_F16);
    const auto mel = test::test_mel(spec, 12);
    const auto enc_ref = test::ref_encoder(weights, spec, mel, 12);
    const auto enc = run_encoder(wm.weights, wm.hparams, mel, 12);
    // The reference uses the unrounded weights, so the difference includes the rounding to 16
    // bits. That is why 2e-2 is allowed here.
    expect_close(enc, enc_ref, 2e-2);
    expect_close(run_decoder(wm.weights, wm.hparams, enc, 6, {5, 17}),
                 test::ref_decoder(weights, spec, enc_ref, 6, {5, 17}, true), 2e-2);
}

TEST(WhisperLoad, GgufDefaultsCapabilitiesAndLanguages) {
    const TinySpec spec;
    const auto weights = test::make_weights(spec);
    TempFile file("defaults.gguf");
    ASSERT_TRUE(test::write_gguf(file.path, spec, weights, [](gguf_context* g) {
        const char* langs[] = {"en", ""};
        gguf_set_arr_str(g, "general.languages", langs, 2);
        gguf_set_val_bool(g, "stt.capability.lang_detect", true);
    }));
    ModelPtr m;
    ASSERT_EQ(load(file.path, m), TRANSCRIBE_STATUS_OK);
    const WhisperModel& wm = whisper(m);
    // The edit above sets neither a sot id nor a translate id. The first is expected to equal the
    // decoder's start id, the second to be -1, which no real token can have because ids start at
    // 0.
    EXPECT_EQ(wm.hparams.sot_token_id, wm.hparams.decoder_start_token_id);
    EXPECT_EQ(wm.hparams.translate_token_id, -1);
    EXPECT_EQ(wm.hparams.suppress_tokens, (std::vector<int32_t>{1, 2, 7}));
    EXPECT_EQ(wm.languages, std::vector<std::string>{"en"});
    // The id is found by looking up the language's token in the vocabulary; here that is the last
    // entry, 99 of 0 to 99.
    EXPECT_EQ(wm.language_token_ids, std::vector<int32_t>{spec.V - 1});
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(m.get(), &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_TRUE(caps.lang_detect);
    EXPECT_EQ(caps.timestamps, static_cast<uint32_t>(TRANSCRIBE_TIMESTAMPS_SEGMENT));
    EXPECT_TRUE(transcribe_model_supports(m.get(), 0) && transcribe_model_supports(m.get(), 3));
    // The three calls vary one argument at a time: the same kind is refused when the second
    // argument is 1, and another kind is refused when it is 0. So the answer must depend on both.
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(m.get(), 0, 0x4E524857u));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.get(), 1, 0x4E524857u));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(m.get(), 0, 0x5453534Du));
}

// One change to an otherwise valid file. edit alters the metadata and weights alters the tensors
// before writing; either can be left empty. log is the text that a refusal must produce, so a file
// refused for some other reason fails the case.
struct GgufCase {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::function<void(test::WeightMap&)> weights;
    transcribe_status status;
    const char* log;  // nullptr: the load succeeds
};

TEST(WhisperLoad, DamagedGgufFilesAreRefused) {
    const TinySpec spec;
    // Cases that load stand beside refusals to pin the limits from both sides. The vocabulary has
    // 100 entries, so an end-of-text id of 100 is refused and 99 is accepted. Dither 0.5 is
    // refused, while -0.0 passes because it compares equal to zero.
    const GgufCase cases[] = {
        {"missing width", [](gguf_context* g) { gguf_remove_key(g, "stt.whisper.encoder.d_model"); }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper: required KV \"stt.whisper.encoder.d_model\" missing or wrong type"},
        {"heads do not divide", [](gguf_context* g) { gguf_set_val_u32(g, "stt.whisper.encoder.n_heads", 5); }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper: encoder d_model (16) not divisible by n_heads (5)"},
        {"symmetric window", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.window", "hann_symmetric"); }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper: unsupported frontend window \"hann_symmetric\" (only \"hann\"/\"hann_periodic\" is supported)"},
        {"plain hann", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.window", "hann"); }, {},
         TRANSCRIBE_STATUS_OK, nullptr},
        {"per-utterance name", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.normalize", "per_utterance"); },
         {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper: unsupported frontend normalize \"per_utterance\" (only \"whisper_logmel\" is supported)"},
        {"dither", [](gguf_context* g) { gguf_set_val_f32(g, "stt.frontend.dither", 0.5f); }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper: stt.frontend.dither=0.5 is not supported (frontend is deterministic; expected 0.0)"},
        {"negative zero dither", [](gguf_context* g) { gguf_set_val_f32(g, "stt.frontend.dither", -0.0f); }, {},
         TRANSCRIBE_STATUS_OK, nullptr},
        {"sot past the vocabulary", [](gguf_context* g) { gguf_set_val_u32(g, "stt.whisper.sot_token_id", 100); }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper: stt.whisper.sot_token_id=100 is outside the vocabulary [0, 100)"},
        {"negative suppressed id",
         [](gguf_context* g) {
             // The first id is valid and the second is not, so the loader has to check the whole
             // list and report the offending value.
             const int32_t ids[] = {4, -3};
             gguf_set_arr_data(g, "stt.whisper.suppress_tokens", GGUF_TYPE_INT32, ids, 2);
         },
         {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper: stt.whisper.suppress_tokens=-3 is outside the vocabulary [0, 100)"},
        {"end of text past the vocabulary",
         [](gguf_context* g) { gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 100); }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper: tokenizer.ggml.eos_token_id=100 is outside the vocabulary [0, 100)"},
        {"negative unknown id", [](gguf_context* g) { gguf_set_val_i32(g, "tokenizer.ggml.unknown_token_id", -7); },
         {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper: tokenizer.ggml.unknown_token_id=-7 is outside the vocabulary [0, 100)"},
        {"end of text inside the vocabulary",
         [](gguf_context* g) { gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 99); }, {}, TRANSCRIBE_STATUS_OK,
         nullptr},
        {"optional id as text", [](gguf_context* g) { gguf_set_val_str(g, "stt.whisper.sot_token_id", "1"); }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper: KV stt.whisper.sot_token_id has wrong type"},
        {"window samples far past the frames",
         [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.n_samples", 2147483647u); }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper: stt.frontend.n_samples=2147483647 gives 13421772 mel frames at hop_length 160, not "
         "stt.frontend.nb_max_frames=3000"},
        {"frames without their samples", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.nb_max_frames", 20); },
         {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper: stt.frontend.n_samples=480000 gives 3000 mel frames at hop_length 160, not "
         "stt.frontend.nb_max_frames=20"},
        {"a smaller window that fits",
         [](gguf_context* g) {
             // Both values must agree: 3200 samples / hop 160 = 20 frames. The two cases above
             // change only one of them: 480000 / 160 = 3000 is not 20, and 2147483647 / 160 rounds
             // down to 13421772, which is not 3000.
             gguf_set_val_u32(g, "stt.frontend.n_samples", 3200);
             gguf_set_val_u32(g, "stt.frontend.nb_max_frames", 20);
         },
         {}, TRANSCRIBE_STATUS_OK, nullptr},
        // Spare tensors keep the file big enough that the count reaches the family's own limit.
        {"too many layers", [](gguf_context* g) { gguf_set_val_u32(g, "stt.whisper.decoder.n_layers", 65); },
         [](test::WeightMap& w) {
             for (int i = 0; i < 16; ++i) w["spare." + std::to_string(i)] = {{1}, {0.0f}};
         },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper: layer counts (enc=1, dec=65) exceed 64"},
        {"bias of the wrong width", {}, [](test::WeightMap& w) { w["enc.conv.1.bias"].ne = {17}; w["enc.conv.1.bias"].data.resize(17); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper: tensor \"enc.conv.1.bias\" shape mismatch: expected ne[0]=16, got 17"},
        {"no window table", {}, [](test::WeightMap& w) { w.erase("frontend.window"); },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper: missing tensor \"frontend.window\""},
        {"language without its token",
         [](gguf_context* g) {
             // "en" has a token and "xx" has none. Detection chooses among language tokens, so
             // with lang_detect on, a language without one is refused.
             const char* langs[] = {"en", "xx"};
             gguf_set_arr_str(g, "general.languages", langs, 2);
             gguf_set_val_bool(g, "stt.capability.lang_detect", true);
         },
         {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
        {"language token past the decoder vocabulary",
         [](gguf_context* g) {
             // The tokenizer gets 110 entries while the decoder still scores 100. The lookup of
             // "<|de|>" therefore succeeds with 105, but no logit exists for that id, and a check
             // of the tokenizer alone would let it through. "<|en|>" at 99 is the last id that
             // fits.
             test::set_str_array(g, "tokenizer.ggml.tokens",
                                 test::make_vocab(110, {{97, "<|startoftranscript|>"},
                                                        {98, "<|notimestamps|>"},
                                                        {99, "<|en|>"},
                                                        {105, "<|de|>"}}));
             const char* langs[] = {"en", "de"};
             gguf_set_arr_str(g, "general.languages", langs, 2);
             gguf_set_val_bool(g, "stt.capability.lang_detect", true);
         },
         {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "whisper: language 'de' token '<|de|>' has id 105, outside the decoder vocabulary [0, 100)"},
        {"same list, no detection",
         [](gguf_context* g) {
             // The same list as in the refused case above. With detection off no language token is
             // needed, so the missing "<|xx|>" does not stop the load.
             const char* langs[] = {"en", "xx"};
             gguf_set_arr_str(g, "general.languages", langs, 2);
             gguf_set_val_bool(g, "stt.capability.lang_detect", false);
         },
         {}, TRANSCRIBE_STATUS_OK, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made afresh for each case because the edit changes the map in place; a shared one would
        // carry damage into the next case.
        auto weights = test::make_weights(spec);
        // Calling an empty std::function throws, so cases that change only metadata must skip this
        // step.
        if (c.weights) c.weights(weights);
        TempFile file("damaged.gguf");
        ASSERT_TRUE(test::write_gguf(file.path, spec, weights, c.edit));
        // Set up after the file is written and just before the load, so that the captured lines
        // are those of the load.
        LogCapture logs;
        ModelPtr m;
        // EXPECT rather than ASSERT from here on: a wrong answer is reported under its case name
        // and the remaining cases still run.
        EXPECT_EQ(load(file.path, m), c.status);
        if (c.log == nullptr) {
            EXPECT_NE(m, nullptr);
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_TRUE(logs.contains(c.log)) << (logs.lines().empty() ? "(no log)" : logs.lines().back().text);
        }
    }
}

TEST(WhisperLegacy, EnglishOnlyTablesAndTokens) {
    const TinySpec spec = legacy_spec();
    const auto weights = test::make_weights(spec);
    TempFile file("english.bin");
    ASSERT_FALSE(test::write_legacy(file.path, test::make_legacy(spec, weights)).empty());
    ModelPtr m;
    ASSERT_EQ(load(file.path, m), TRANSCRIBE_STATUS_OK);
    const WhisperModel& wm = whisper(m);
    EXPECT_EQ(wm.languages, std::vector<std::string>{"en"});
    // English is listed as a language, yet an English-only vocabulary has no language tokens, so
    // there is nothing to detect and no task to choose. The transcribe and translate ids are -1
    // for the same reason.
    EXPECT_TRUE(wm.language_token_ids.empty());
    EXPECT_FALSE(wm.capabilities.lang_detect);
    EXPECT_FALSE(wm.capabilities.translate);
    EXPECT_EQ(wm.hparams.transcribe_token_id, -1);
    EXPECT_EQ(wm.hparams.translate_token_id, -1);
    ASSERT_EQ(wm.hparams.suppress_tokens.size(), 90u);
    // The six special ids come after 84 others, 90 in all. The list stops at 50361, just below the
    // no-timestamps id 50362.
    EXPECT_EQ(std::vector<int32_t>(wm.hparams.suppress_tokens.end() - 6, wm.hparams.suppress_tokens.end()),
              (std::vector<int32_t>{50257, 50357, 50358, 50359, 50360, 50361}));
    EXPECT_EQ(wm.hparams.begin_suppress_tokens, (std::vector<int32_t>{220, 50256}));
    const Tokenizer& tok = *wm.tokenizer();
    EXPECT_EQ(tok.token_id("<|0.00|>"), 50363);
    // Timestamps advance by 0.02 seconds for each id, so 30.00 lies 1500 ids after 0.00, at 51863,
    // the last entry of the vocabulary.
    EXPECT_EQ(tok.token_id("<|30.00|>"), 50363 + 1500);
    EXPECT_EQ(tok.token_id("<|notimestamps|>"), 50362);
    // -1 is the tokenizer's answer for a text it does not hold.
    EXPECT_EQ(tok.token_id("<|transcribe|>"), -1);
}

TEST(WhisperLegacy, MultilingualLanguageCounts) {
    for (int32_t V : {51865, 51866}) {
        SCOPED_TRACE(V);
        TinySpec spec = legacy_spec();
        spec.V = V;
        const auto weights = test::make_weights(spec);
        TempFile file("multi.bin");
        ASSERT_FALSE(test::write_legacy(file.path, test::make_legacy(spec, weights)).empty());
        ModelPtr m;
        ASSERT_EQ(load(file.path, m), TRANSCRIBE_STATUS_OK);
        const WhisperModel& wm = whisper(m);
        // One more vocabulary entry means one more language, which moves the ids after the
        // languages up by one. With 51865 the 99 languages take 50259 to 50357, transcribe is
        // 50359 and no-timestamps 50363. With 51866 the last language is 50358, and the other two
        // are 50360 and 50364.
        const size_t n = V == 51865 ? 99 : 100;
        ASSERT_EQ(wm.languages.size(), n);
        EXPECT_EQ(wm.languages.back(), V == 51865 ? "su" : "yue");
        EXPECT_EQ(wm.language_token_ids.back(), static_cast<int32_t>(50259 + n - 1));
        // Counting back from the end works for both sizes, because 1501 timestamp ids follow this
        // token: 51865 - 1502 = 50363.
        EXPECT_EQ(wm.hparams.no_timestamps_token_id, V - 1502);
        EXPECT_EQ(wm.hparams.transcribe_token_id, V - 1506);
        EXPECT_EQ(wm.tokenizer()->token_id(V == 51865 ? "<|su|>" : "<|yue|>"), static_cast<int32_t>(50259 + n - 1));
        EXPECT_TRUE(wm.capabilities.lang_detect);
        EXPECT_STREQ(transcribe_model_variant_string(m.get()), "whisper");
    }
}

// Damage can be done in two stages: edit changes the structure before it is written, and cut
// shortens the finished file. An empty cut leaves the file whole. cut and log are functions
// because both can depend on payload offsets known only after writing.
struct LegacyCase {
    const char* name;
    std::function<void(test::LegacyFile&)> edit;
    // Cut the written file to this many bytes (from the offsets), or 0.
    std::function<uint64_t(const std::vector<uint64_t>&, const test::LegacyFile&)> cut;
    transcribe_status status;
    std::function<std::string(const std::vector<uint64_t>&, const test::LegacyFile&)> log;
};

TEST(WhisperLegacy, DamagedFilesAreRefused) {
    const TinySpec spec = legacy_spec();
    const auto weights = test::make_weights(spec);
    // Wraps a fixed message in the signature that log needs. The lambda keeps only the pointer, so
    // pass string literals, which live as long as the program.
    auto text = [](const char* s) { return [s](const std::vector<uint64_t>&, const test::LegacyFile&) { return std::string(s); }; };
    // The byte just past the vocabulary: the first tensor header starts there.
    auto first_header = [](const std::vector<uint64_t>& off, const test::LegacyFile& f) {
        // off[0] is where the first payload starts, so its header is subtracted: three 4-byte
        // integers, 4 bytes for each dimension, then the name. With two dimensions and the 28
        // letters of "encoder.positional_embedding" that is 12 + 8 + 28 = 48 bytes.
        const auto& t = f.tensors[0];
        return off[0] - 12 - 4 * t.ne.size() - t.name.size();
    };
    // header[0] is the vocabulary size and header[9] the mel count, as make_legacy lays them out.
    // Where a cut falls decides the message: exactly between tensors the file simply ends, giving
    // "no tensors", while two bytes into the third header it is truncated after 2 tensors.
    const LegacyCase cases[] = {
        {"small vocabulary", [](test::LegacyFile& f) { f.header[0] = 51000; }, {}, TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE,
         text("whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=1 n_text_layer=1 n_mels=80 "
              "n_vocab=51000) — refusing to load as Whisper")},
        {"odd mel count", [](test::LegacyFile& f) { f.header[9] = 100; }, {}, TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE,
         text("whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=1 n_text_layer=1 n_mels=100 "
              "n_vocab=51864) — refusing to load as Whisper")},
        {"filter width", [](test::LegacyFile& f) { f.filter_n_fft = 200; }, {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         text("whisper-bin: mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load")},
        {"long token", [](test::LegacyFile& f) { f.tokens[3] = std::string(1025, 'a'); }, {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         text("whisper-bin: vocab token 3 claims absurd length 1025")},
        {"unknown type", [](test::LegacyFile& f) { f.tensors[2].type = 9; }, {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         text("whisper-bin: unknown ttype 9")},
        {"no tensors", {}, first_header, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, text("whisper-bin: file declares no tensors")},
        {"cut inside a header", {},
         [](const std::vector<uint64_t>& off, const test::LegacyFile& f) { return off[1] + f.tensors[1].payload.size() + 2; },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, text("whisper-bin: truncated tensor header (after 2 tensors)")},
        {"cut inside a payload", {},
         [](const std::vector<uint64_t>& off, const test::LegacyFile&) { return off.back() + 10; },
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         [](const std::vector<uint64_t>& off, const test::LegacyFile& f) {
             // The expected text quotes the payload's start and its full declared size, not the 10
             // bytes left by the cut, so it has to be built from the offsets of the file just
             // written.
             char buf[256];
             std::snprintf(buf, sizeof(buf),
                           "whisper-bin: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is "
                           "truncated",
                           f.tensors.back().name.c_str(), static_cast<unsigned long long>(off.back()),
                           static_cast<unsigned long long>(f.tensors.back().payload.size()));
             return std::string(buf);
         }},
        {"missing tensor", [](test::LegacyFile& f) { f.tensors.pop_back(); }, {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         text("whisper-bin: missing tensor \"decoder.blocks.0.mlp.2.bias\" (canonical \"dec.blocks.0.ffn.fc2.bias\") — .bin "
              "is incomplete or not a whisper model")},
        {"extra tensor",
         [](test::LegacyFile& f) {
             // A copy that is valid in all but its name, added while every needed tensor is still
             // there, so that only the rule against leftover tensors can refuse the file.
             auto t = f.tensors.back();
             t.name = "decoder.extra";
             f.tensors.push_back(t);
         },
         {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         text("whisper-bin: unconsumed .bin tensor \"decoder.extra\" — this loader does not yet support it")},
        {"duplicate tensor", [](test::LegacyFile& f) { f.tensors.push_back(f.tensors.front()); }, {},
         TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, text("whisper-bin: duplicate tensor \"encoder.positional_embedding\" in .bin")},
        {"matrix of the wrong shape",
         [](test::LegacyFile& f) {
             // 32 x 32 holds 1024 values, as many as the real 16 x 64, so the payload size still
             // fits and the file parses to its end. Only the later shape check can notice, and it
             // reports the canonical tensor name.
             for (auto& t : f.tensors)
                 if (t.name == "decoder.blocks.0.mlp.0.weight") t.ne = {32, 32};
         },
         {}, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         text("whisper: tensor \"dec.blocks.0.ffn.fc1.weight\" shape mismatch: expected ne[0]=16, got 32")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LegacyFile f = test::make_legacy(spec, weights);
        if (c.edit) c.edit(f);
        TempFile file("damaged.bin");
        const auto offsets = test::write_legacy(file.path, f);
        ASSERT_FALSE(offsets.empty());
        // write_legacy has closed the file by now, so the cut applies to its complete contents.
        if (c.cut) std::filesystem::resize_file(file.path, c.cut(offsets, f));
        LogCapture logs;
        ModelPtr m;
        EXPECT_EQ(load(file.path, m), c.status);
        // Unlike the GGUF table, this one has no case that loads.
        EXPECT_EQ(m, nullptr);
        const std::string want = c.log(offsets, f);
        EXPECT_TRUE(logs.contains(want)) << "want: " << want << "\ngot: "
                                         << (logs.lines().empty() ? "(no log)" : logs.lines().back().text);
    }
}

TEST(WhisperLegacy, SizesAndGeometryRules) {
    const int64_t q_bad[4] = {16, 2, 1, 1};  // 32 values, but rows of half a Q4_0 block
    EXPECT_EQ(legacy_bin::tensor_nbytes(GGML_TYPE_Q4_0, q_bad), 0u);
    const int64_t q_ok[4] = {32, 2, 1, 1};
    // A Q4_0 block packs 32 values into 18 bytes: 16 bytes of 4-bit values and a 2-byte scale. Two
    // rows of one block each take 36 bytes.
    EXPECT_EQ(legacy_bin::tensor_nbytes(GGML_TYPE_Q4_0, q_ok), 2u * 18u);
    // The product is 2^95 values, more than 64 bits can count. The answer is 0, the same as for a
    // row that does not fill its block.
    const int64_t huge[4] = {1LL << 31, 1LL << 31, 1LL << 31, 4};
    EXPECT_EQ(legacy_bin::tensor_nbytes(GGML_TYPE_F32, huge), 0u);
    // The arguments follow the order of the legacy header. This accepted line is the baseline for
    // the refusals below.
    EXPECT_TRUE(legacy_bin::is_known_geometry(51865, 1500, 384, 6, 5, 448, 384, 6, 4, 80, 1));
    // 384 does not divide by 5 heads. The next two lines try 65 encoder layers, one past the limit
    // of 64, and 1031 as the last value.
    EXPECT_FALSE(legacy_bin::is_known_geometry(51865, 1500, 384, 5, 4, 448, 384, 6, 4, 80, 1));
    EXPECT_FALSE(legacy_bin::is_known_geometry(51865, 1500, 384, 6, 65, 448, 384, 6, 4, 80, 1));
    EXPECT_FALSE(legacy_bin::is_known_geometry(51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1031));
    // One head divides any width, so the size of the width itself has to be the reason for this
    // refusal.
    EXPECT_FALSE(legacy_bin::is_known_geometry(51865, 1500, 1 << 30, 1, 4, 448, 1 << 30, 1, 4, 80, 1));
    const auto w = hann_periodic_window(400);
    EXPECT_FLOAT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[200], 1.0f);

    test::cpu_backend();
    // Starts from a non-null value that is never dereferenced, so the check below proves that a
    // failed load writes null itself. The load helper starts from null and could not show this.
    transcribe_model* m = reinterpret_cast<transcribe_model*>(0x1);
    EXPECT_EQ(transcribe_model_load_file(test::temp_path("absent.bin").c_str(), nullptr, &m),
              TRANSCRIBE_STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(m, nullptr);
}

}  // namespace
}  // namespace transcribe::whisper
