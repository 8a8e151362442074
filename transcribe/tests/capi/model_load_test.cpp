// Model files through the shared library: dispatch by magic and by
// general.architecture, and every refusal before any family code runs.
#include <gtest/gtest.h>

#include "support/capi.hpp"

namespace {

// The tests write small files into a temporary folder, hand them to the load call and check the
// status and, where it helps, the logged text. gguf builds a file from a callback that sets its
// keys, and load runs the call and requires that no model comes back, so it suits refused files
// only. The log capture lives as long as the fixture and is not cleared between loads, so a log
// check says that a line appeared at some point in the test. The cases go from bad paths and
// parameters through wrong architecture keys to files damaged byte by byte.
class ModelLoad : public ::testing::Test {
 protected:
  txtest::TempDir dir;
  txtest::LogCapture log;

  // The start value is only compared, never followed. The check uses EXPECT because googletest's
  // ASSERT macros need a function that returns nothing.
  transcribe_status load(const std::string& path, const transcribe_model_load_params* params = nullptr) {
    transcribe_model* m = reinterpret_cast<transcribe_model*>(this);  // must come back cleared
    const transcribe_status st = transcribe_model_load_file(path.c_str(), params, &m);
    EXPECT_EQ(m, nullptr) << path;
    return st;
  }

  std::string gguf(const std::string& name, const std::function<void(gguf_context*)>& fill) {
    const std::string p = dir.file(name);
    txtest::write_gguf(p, fill);
    return p;
  }
};

TEST_F(ModelLoad, NullArguments) {
  // The missing result pointer decides the answer: a path that does not exist would otherwise give
  // FILE_NOT_FOUND.
  EXPECT_EQ(transcribe_model_load_file("/x", nullptr, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  transcribe_model* m = reinterpret_cast<transcribe_model*>(this);
  // The result is cleared even when the path is the argument at fault.
  EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &m), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(m, nullptr);
}

TEST_F(ModelLoad, FileProblems) {
  // The first two files are too short for a four-byte magic. The third is long enough but starts
  // with no known one, so it gets as far as ggml's reader.
  txtest::write_bytes(dir.file("empty"), "");
  txtest::write_bytes(dir.file("three"), "abc");
  txtest::write_bytes(dir.file("junk"), std::string(64, 'x'));
  struct Case {
    std::string path;
    transcribe_status status;
    std::string line;  // after "transcribe_model_load_file: "; ggml explains the junk file
  };
  const Case cases[] = {
      {"/nonexistent", TRANSCRIBE_STATUS_FILE_NOT_FOUND, "/nonexistent: no such file"},
      {dir.file("missing/inside"), TRANSCRIBE_STATUS_FILE_NOT_FOUND, dir.file("missing/inside") + ": no such file"},
      {dir.file("empty"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
       "short read on file magic for " + dir.file("empty")},
      {dir.file("three"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
       "short read on file magic for " + dir.file("three")},
      {dir.file("junk"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, ""},
      {dir.path(), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, dir.path() + " is a folder, not a model file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load(c.path), c.status) << c.path;
    // An empty line means that only the status is checked for this case.
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains("transcribe_model_load_file: " + c.line)) << c.line;
    }
  }
}

TEST_F(ModelLoad, LoadParameters) {
  // An unknown architecture: 5 shows the parameters passed their checks.
  const std::string p = gguf("w.gguf", [](gguf_context* g) { gguf_set_val_str(g, "general.architecture", "nosuch"); });
  transcribe_model_load_params lp;
  // Starting from the defaults and changing one field at a time gives each refusal a single cause.
  transcribe_model_load_params_init(&lp);
  // 23 is one byte below the smallest size accepted; 24 passes in the next step.
  lp.struct_size = 23;
  EXPECT_EQ(load(p, &lp), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
  lp.struct_size = 24;
  lp.backend = 7;
  EXPECT_EQ(load(p, &lp), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("transcribe_model_load_file: invalid backend request 7"));
  // Nothing in this test loads a backend, yet the architecture is what gets refused. A known
  // backend number therefore passes here without a device being present.
  lp.backend = TRANSCRIBE_BACKEND_ROCM;
  EXPECT_EQ(load(p, &lp), TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE);
  EXPECT_EQ(load(p, nullptr), TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE);
}

TEST_F(ModelLoad, ArchitectureKey) {
  struct Case {
    const char* name;
    std::function<void(gguf_context*)> fill;
    transcribe_status want;
  };
  // A string that names no known architecture is unsupported, and upper case counts as a different
  // name. A key that is absent or not a string makes the file itself bad. The type has to be
  // checked before reading, because ggml's string getter aborts the process on another type.
  const Case cases[] = {
      {"nosuch", [](gguf_context* g) { gguf_set_val_str(g, "general.architecture", "nosuch"); },
       TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE},
      {"empty-name", [](gguf_context* g) { gguf_set_val_str(g, "general.architecture", ""); },
       TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE},
      {"integer", [](gguf_context* g) { gguf_set_val_u32(g, "general.architecture", 7); },
       TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
      {"absent", [](gguf_context* g) { gguf_set_val_str(g, "general.name", "x"); }, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
      {"variant-int",
       [](gguf_context* g) {
         // The architecture is a known one, so the refusal can only come from the variant's type.
         gguf_set_val_str(g, "general.architecture", "whisper");
         gguf_set_val_i32(g, "stt.variant", 3);
       },
       TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},
      {"case-differs", [](gguf_context* g) { gguf_set_val_str(g, "general.architecture", "Whisper"); },
       TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE},
  };
  for (const Case& c : cases) EXPECT_EQ(load(gguf(std::string(c.name) + ".gguf", c.fill)), c.want) << c.name;
}

// Every architecture is registered by name, so a known family that has not
// landed yet says "not implemented" rather than "unsupported".
TEST_F(ModelLoad, EveryRegisteredArchitectureIsKnown) {
  const char* names[] = {"parakeet",  "cohere_asr", "canary",           "qwen3_asr",          "voxtral",
                         "voxtral_realtime", "canary_qwen", "whisper",  "moonshine",          "moonshine_streaming",
                         "sensevoice", "funasr_nano", "gigaam",         "granite_speech",     "granite_speech_nar",
                         "medasr",    "moss",       "sortformer"};
  // The files hold nothing but the name, so each load still fails, in a way that may differ by
  // family. Only the answer for an unknown name is ruled out.
  for (const char* n : names) {
    const std::string p = gguf(std::string(n) + ".gguf", [n](gguf_context* g) {
      gguf_set_val_str(g, "general.architecture", n);
    });
    EXPECT_NE(load(p), TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE) << n;
  }
}

// "lmgg" files go to the legacy loader, never to the GGUF reader.
TEST_F(ModelLoad, LegacyMagicBypassesGguf) {
  const std::string p = dir.file("legacy.bin");
  // The zero bytes make the file long enough to get past the magic, so the refusal is not the
  // short read tested above.
  txtest::write_bytes(p, std::string("lmgg") + std::string(40, '\0'));
  const transcribe_status st = load(p);
  EXPECT_NE(st, TRANSCRIBE_STATUS_OK);
  EXPECT_NE(st, TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE);
  // The file is called legacy.bin so that a message quoting its path does not trip this search.
  for (const auto& l : log.lines) EXPECT_EQ(l.second.find("gguf"), std::string::npos) << l.second;
}

// ggml's GGUF reader aborts on some misuse; damaged files must still only
// produce a status. Each byte of a small file set to a few values, and each
// truncation.
TEST_F(ModelLoad, DamagedHeadersNeverCrash) {
#ifdef __SANITIZE_ADDRESS__
  // ggml's reader stores unchecked type codes in its enum before rejecting
  // them; harmless, but the undefined-behaviour sanitizer stops on it.
  GTEST_SKIP() << "ggml's GGUF reader trips the sanitizer on damaged type codes";
#endif
  // The architecture is unknown on purpose: a change that leaves the file readable still ends in a
  // refusal. Strings and a string array give the damage lengths, type codes and counts to hit.
  const std::string base = gguf("base.gguf", [](gguf_context* g) {
    gguf_set_val_str(g, "general.architecture", "nosuch");
    gguf_set_val_str(g, "stt.variant", "v");
    const char* langs[] = {"en", "de"};
    gguf_set_arr_str(g, "general.languages", langs, 2);
  });
  std::string bytes;
  {
    std::FILE* f = std::fopen(base.c_str(), "rb");
    // One read is enough as long as the base file stays below 4096 bytes.
    char buf[4096];
    bytes.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  // The fixed GGUF header takes 24 bytes (magic 4, version 4, two counts of 8), so more than 32
  // shows that key data follows it.
  ASSERT_GT(bytes.size(), 32u);
  const std::string p = dir.file("damaged.gguf");
  // Both statuses are right: a changed letter inside "nosuch" leaves a readable file with an
  // unknown architecture, while a broken length makes the file unreadable. The same path is
  // rewritten each time.
  auto refused = [&](const std::string& content) {
    txtest::write_bytes(p, content);
    const transcribe_status st = load(p);
    return st == TRANSCRIBE_STATUS_GGUF_LOAD_ERROR || st == TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE;
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Small values, both sides of the sign bit and all bits set. In the top byte of a 64-bit
    // length, 0x7F gives a huge number and 0x80 one that is negative when read as signed.
    for (unsigned char v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      std::string m = bytes;
      m[i] = static_cast<char>(v);
      EXPECT_TRUE(refused(m)) << "byte " << i << " = " << int(v);
    }
  }
  // The cuts run from an empty file to one that lacks just its last byte.
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_TRUE(refused(bytes.substr(0, cut))) << "cut at " << cut;
}

TEST(ModelAccessors, NullModelAnswersNeutralValues) {
  // Text getters answer with an empty string and not null, so a caller can print the result
  // without a check.
  EXPECT_STREQ(transcribe_model_arch_string(nullptr), "");
  EXPECT_STREQ(transcribe_model_variant_string(nullptr), "");
  EXPECT_STREQ(transcribe_model_meta_val_str(nullptr, "general.architecture"), "");
  EXPECT_STREQ(transcribe_model_backend(nullptr), "");
  EXPECT_EQ(transcribe_model_device(nullptr), nullptr);
  EXPECT_FALSE(transcribe_model_supports(nullptr, 3));
  EXPECT_FALSE(transcribe_model_accepts_ext_kind(nullptr, 0, TRANSCRIBE_EXT_WHRN));
  // The record is initialised first so that its size is valid and the null model is the only thing
  // to refuse.
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  EXPECT_EQ(transcribe_model_get_capabilities(nullptr, &caps), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // There is nothing to compare: the test passes if the call returns.
  transcribe_model_free(nullptr);
}

}  // namespace
