// The model base class, its accessors, the file record and the registry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/backend.hpp"
#include "core/model.hpp"
#include "support/capi.hpp"

namespace {

TEST(Registry, FindsEveryArchitectureByExactName) {
  const char* names[] = {"parakeet",    "cohere_asr", "canary",         "qwen3_asr",          "voxtral",
                         "voxtral_realtime", "canary_qwen", "whisper",  "moonshine",          "moonshine_streaming",
                         "sensevoice",  "funasr_nano", "gigaam",        "granite_speech",     "granite_speech_nar",
                         "medasr",      "moss",       "sortformer"};
  for (const char* n : names) {
    const transcribe::ArchOps* ops = transcribe::find_arch_ops(n);
    ASSERT_NE(ops, nullptr) << n;
    EXPECT_STREQ(ops->name, n);
  }
  // The match is exact: "whisper " is not trimmed, and "granite" does not find granite_speech
  // although it is a prefix of it.
  for (const char* n : {"", "nosuch", "whisper ", "granite"}) EXPECT_EQ(transcribe::find_arch_ops(n), nullptr) << n;
  EXPECT_EQ(transcribe::find_arch_ops(nullptr), nullptr);
}

// What the core asks of a family goes through its record, never its name.
TEST(Registry, RecordsCarryWhatTheCoreAsksOfAFamily) {
  for (const char* n : {"parakeet", "moonshine_streaming"})
    EXPECT_TRUE(transcribe::find_arch_ops(n)->reports_settled_counts) << n;
  EXPECT_FALSE(transcribe::find_arch_ops("whisper")->reports_settled_counts);
  // A legacy Whisper file starts with "lmgg"; GGUF files are found by their architecture name.
  const transcribe::ArchOps* legacy = transcribe::find_arch_by_file_magic(0x67676D6Cu);
  ASSERT_NE(legacy, nullptr);
  EXPECT_STREQ(legacy->name, "whisper");
  // Magics are the file's first four bytes read as a little-endian integer, lowest byte first:
  // 0x46554747 is 47 47 55 46, which spells GGUF. No family may claim it, since that container is
  // shared and the architecture key tells families apart.
  EXPECT_EQ(transcribe::find_arch_by_file_magic(0x46554747u), nullptr);  // "GGUF"
  EXPECT_EQ(transcribe::find_arch_by_file_magic(0), nullptr);
}

TEST(ModelFile, ReadsArchitectureVariantAndStringMetadata) {
  txtest::TempDir dir;
  const std::string p = dir.file("m.gguf");
  txtest::write_gguf(p, [](gguf_context* g) {
    gguf_set_val_str(g, "general.architecture", "whisper");
    gguf_set_val_str(g, "stt.variant", "tiny");
    gguf_set_val_str(g, "general.name", "x");
    // A key that is not a string, there to show that it is left out of the metadata map.
    gguf_set_val_u32(g, "stt.whisper.n_layer", 4);
  });
  transcribe::ModelFile f;
  ASSERT_EQ(transcribe::read_model_file(f, p.c_str()), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(f.path, p);
  EXPECT_EQ(f.architecture, "whisper");
  EXPECT_EQ(f.variant, "tiny");
  EXPECT_NE(f.gguf.get(), nullptr);
  // The architecture and variant keys stay in the map as well as filling their own fields, so the
  // map holds all three string keys.
  const std::map<std::string, std::string> want = {
      {"general.architecture", "whisper"}, {"general.name", "x"}, {"stt.variant", "tiny"}};
  EXPECT_EQ(f.metadata, want);  // numeric keys are not metadata

  transcribe::ModelFile none;
  EXPECT_EQ(transcribe::read_model_file(none, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // A path that names nothing has its own status, apart from the invalid argument given for a null
  // path.
  EXPECT_EQ(transcribe::read_model_file(none, dir.file("absent").c_str()), TRANSCRIBE_STATUS_FILE_NOT_FOUND);
}

// The variant is optional: a file without the key loads with status OK, and callers have to expect
// an empty string.
TEST(ModelFile, NoVariantLeavesItEmpty) {
  txtest::TempDir dir;
  const std::string p = dir.file("m.gguf");
  txtest::write_gguf(p, [](gguf_context* g) { gguf_set_val_str(g, "general.architecture", "whisper"); });
  transcribe::ModelFile f;
  ASSERT_EQ(transcribe::read_model_file(f, p.c_str()), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(f.variant, "");
}

// A family model as a loader would leave it.
struct FakeModel : transcribe_model {
  // Answers true for a single combination of place and kind, so the tests can tell a forwarded
  // call from a constant answer.
  static bool accepts(const transcribe_model*, int32_t where, uint32_t kind) {
    return where == 1 && kind == TRANSCRIBE_EXT_MSST;
  }
  // Models hold a plain pointer to this record, so it must outlive them; a function-local static
  // is built once and lasts until the program ends.
  static const transcribe::ArchOps& ops() {
    static const transcribe::ArchOps o{.name = "fake", .accepts_ext_kind = &accepts};
    return o;
  }
  FakeModel() {
    arch = &ops();
    variant = "small";
    metadata = {{"general.architecture", "fake"}, {"k", "v"}};
    backend_name = "CPU";
    capabilities.sample_rate = 16000;
    capabilities.timestamps = 3;
    capabilities.lang_detect = true;
    capabilities.max_audio_ms = 30000;
    // All 64 bits set, so a false from the feature query can come only from its range check.
    features = ~uint64_t{0};
    set_languages({"en", "de"});
    set_target_languages({"fr"});
  }
};

TEST(ModelAccessors, StringsAndFeatures) {
  FakeModel m;
  EXPECT_STREQ(transcribe_model_arch_string(&m), "fake");
  EXPECT_STREQ(transcribe_model_variant_string(&m), "small");
  EXPECT_STREQ(transcribe_model_meta_val_str(&m, "k"), "v");
  EXPECT_STREQ(transcribe_model_meta_val_str(&m, "missing"), "");
  EXPECT_STREQ(transcribe_model_meta_val_str(&m, nullptr), "");
  EXPECT_STREQ(transcribe_model_backend(&m), "CPU");
  EXPECT_TRUE(transcribe_model_supports(&m, 0));
  EXPECT_TRUE(transcribe_model_supports(&m, 63));
  // Bits run from 0 to 63. Shifting a 64-bit value by 64 is undefined in C++, so the query has to
  // test the range before it shifts.
  EXPECT_FALSE(transcribe_model_supports(&m, 64));
  EXPECT_TRUE(transcribe_model_accepts_ext_kind(&m, 1, TRANSCRIBE_EXT_MSST));
  EXPECT_FALSE(transcribe_model_accepts_ext_kind(&m, 0, TRANSCRIBE_EXT_MSST));
  // Without a family record both queries fall back, to an empty string and to false, instead of
  // following the null pointer.
  m.arch = nullptr;
  EXPECT_STREQ(transcribe_model_arch_string(&m), "");
  EXPECT_FALSE(transcribe_model_accepts_ext_kind(&m, 1, TRANSCRIBE_EXT_MSST));
}

// The caller states in struct_size how many bytes it has, and the getter fills no more than that.
// This lets a caller built with a shorter struct use the library without its memory being overrun.
TEST(ModelAccessors, CapabilitiesFollowTheCallersSize) {
  FakeModel m;
  // Eight bytes longer than the full 56-byte struct, so a write past its end lands in the buffer
  // where it can be seen. The alignment suits the struct's 64-bit fields and pointers.
  alignas(8) unsigned char buf[64];
  // Refills the buffer with 0xAA before writing the size into its first eight bytes, so whatever
  // differs from 0xAA afterwards was written by this call.
  auto call = [&](uint64_t size) {
    std::memset(buf, 0xAA, sizeof buf);
    std::memcpy(buf, &size, 8);
    return transcribe_model_get_capabilities(&m, reinterpret_cast<transcribe_capabilities*>(buf));
  };
  // 30 bytes is one short of the smallest size accepted, and a refused call leaves the bytes after
  // the size as they were.
  EXPECT_EQ(call(30), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
  EXPECT_EQ(buf[8], 0xAA);
  ASSERT_EQ(call(31), TRANSCRIBE_STATUS_OK);
  const auto* caps = reinterpret_cast<const transcribe_capabilities*>(buf);
  // The size written back is the caller's 31, not the library's 56, so the caller can tell which
  // fields are valid.
  EXPECT_EQ(caps->struct_size, 31u);
  EXPECT_EQ(caps->sample_rate, 16000u);
  EXPECT_TRUE(caps->lang_detect);
  // Bytes 31 to 63 must keep the pattern: the copy ends at the stated size, even inside what the
  // full struct would cover.
  for (size_t i = 31; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xAA) << i;
  ASSERT_EQ(call(56), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(caps->struct_size, 56u);
  EXPECT_EQ(caps->max_audio_ms, 30000);
  ASSERT_EQ(caps->n_languages, 2);
  EXPECT_STREQ(caps->languages[1], "de");
  ASSERT_EQ(caps->n_target_languages, 1);
  EXPECT_STREQ(caps->target_languages[0], "fr");
  EXPECT_EQ(buf[56], 0xAA);
  EXPECT_EQ(transcribe_model_get_capabilities(&m, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST(ModelBase, LanguageListsKeepPointersInStep) {
  transcribe_model m;
  EXPECT_EQ(m.capabilities.struct_size, 56u);
  m.set_languages({"en", "de", "ja"});
  EXPECT_EQ(m.capabilities.n_languages, 3);
  // The public pointer aims into the model's own vector, so pointers taken before another
  // set_languages call must not be used after it.
  EXPECT_EQ(m.capabilities.languages, m.language_ptrs.data());
  EXPECT_STREQ(m.capabilities.languages[2], "ja");
  m.set_languages({});
  EXPECT_EQ(m.capabilities.n_languages, 0);
  // An empty list gives null, not the data pointer of an empty vector, so no pointer to the old
  // strings is left behind.
  EXPECT_EQ(m.capabilities.languages, nullptr);
  m.set_target_languages({"fr"});
  EXPECT_STREQ(m.capabilities.target_languages[0], "fr");
}

TEST(ModelBase, TranslationPairs) {
  transcribe_model m;
  EXPECT_TRUE(m.accepts_translation_pair("en", "de"));  // no list: everything
  EXPECT_TRUE(m.accepts_translation_pair(nullptr, "de"));
  m.set_translation_pairs({"en>de", "fr>en"});
  // The last two rows split "en>de" in the wrong place. Glued together without a separator,
  // "en>de" with "" and "e" with "n>de" both spell a listed pair, so the source, the ">" and the
  // target must each be matched. With a list set, a null or empty side is refused too.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"en", "de", true}, {"fr", "en", true}, {"de", "en", false}, {"", "de", false},
      {"en", "", false},  {nullptr, "de", false}, {"en>de", "", false}, {"e", "n>de", false},
  };
  for (auto [src, tgt, want] : cases)
    EXPECT_EQ(m.accepts_translation_pair(src, tgt), want) << (src ? src : "(null)") << ">" << (tgt ? tgt : "(null)");
}

TEST(ModelAccessors, DeviceOfThePrimaryBackend) {
  // The backends are loaded first because the selection below needs the CPU backend to be
  // registered.
  ggml_backend_load_all_from_path(YORL_BIN_DIR);
  transcribe::backend::BackendSelection sel;
  ASSERT_EQ(transcribe::backend::select_model_backend(TRANSCRIBE_BACKEND_CPU, nullptr, "test", sel), TRANSCRIBE_STATUS_OK);
  FakeModel m;
  EXPECT_EQ(transcribe_model_device(&m), nullptr);  // no primary backend
  m.primary_backend = sel.primary;
  ggml_backend_dev_t dev = transcribe_model_device(&m);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(ggml_backend_dev_type(dev), GGML_BACKEND_DEVICE_TYPE_CPU);
  // Released last, since the model and the device read above still refer to the selected backend.
  transcribe::backend::release_selection(sel);
}

}  // namespace
