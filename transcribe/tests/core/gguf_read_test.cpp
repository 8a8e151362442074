// Typed GGUF getters and the shared capability and language readers.
#include <gtest/gtest.h>

#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "core/model.hpp"
#include "ggml-cpp.h"
#include "support/capi.hpp"

namespace gg = transcribe::gguf;

namespace {

// One file holding a key of every type the getters meet.
class GgufRead : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("keys.gguf");
    txtest::write_gguf(path, [](gguf_context* g) {
      gguf_set_val_str(g, "s", "text");
      gguf_set_val_bool(g, "b", true);
      // Above INT32_MAX on purpose: the bounded reader must refuse it as too large, and find_int
      // can hold it only by its bits, as -2.
      gguf_set_val_u32(g, "u", 0xFFFFFFFEu);
      gguf_set_val_i32(g, "i", -5);
      gguf_set_val_f32(g, "f", 2.5f);
      // The value would fit an int32, so a getter that refuses this key does so for its stored
      // type, not its size.
      gguf_set_val_u64(g, "u64", 9);
      const char* strs[] = {"en", "de"};
      gguf_set_arr_str(g, "strs", strs, 2);
      // A length of 0 still stores the element type, which makes this a present but empty string
      // array rather than an absent key.
      gguf_set_arr_str(g, "no_strs", strs, 0);
      const int32_t ints[] = {3, -4, 5};
      gguf_set_arr_data(g, "ints", GGUF_TYPE_INT32, ints, 3);
      const float floats[] = {1.0f};
      gguf_set_arr_data(g, "floats", GGUF_TYPE_FLOAT32, floats, 1);
    });
    // No tensor data is allocated and no ggml context is asked for; the tests need only the
    // key-value section.
    gguf_init_params p{true, nullptr};
    owned_ctx.reset(gguf_init_from_file(path.c_str(), p));
    ctx = owned_ctx.get();
    ASSERT_NE(ctx, nullptr);
  }

  txtest::TempDir dir;
  std::string path;
  gguf_context_ptr owned_ctx;
  // Borrowed from owned_ctx, which frees it; it must not be freed or kept past the fixture.
  gguf_context* ctx = nullptr;
};

TEST_F(GgufRead, FindGetters) {
  struct Case {
    const char* key;
    // The codes are 0 for an absent key, 1 for a value found and stored, and 2 for a key that
    // exists with another type.
    int str, boolean, u32, i32, f32, integer, strs, ints;  // expected result of each find_* on the key
  };
  // Types match exactly, with find_int the one getter that takes two of them: "u" and "i" give 1
  // there as well as under their own type. "u64" gives 2 in every column, and "floats" is refused
  // as an int array though its only value is whole. A new key type needs a row with all eight
  // results.
  const Case cases[] = {
      {"s", 1, 2, 2, 2, 2, 2, 2, 2},      {"b", 2, 1, 2, 2, 2, 2, 2, 2},      {"u", 2, 2, 1, 2, 2, 1, 2, 2},
      {"i", 2, 2, 2, 1, 2, 1, 2, 2},      {"f", 2, 2, 2, 2, 1, 2, 2, 2},      {"u64", 2, 2, 2, 2, 2, 2, 2, 2},
      {"strs", 2, 2, 2, 2, 2, 2, 1, 2},   {"ints", 2, 2, 2, 2, 2, 2, 2, 1},   {"floats", 2, 2, 2, 2, 2, 2, 2, 2},
      {"absent", 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The destinations start at values the file does not hold under these keys, so a getter that
    // writes on a miss shows up below.
    std::string s = "keep";
    bool b = false;
    uint32_t u = 7;
    int32_t i = 7, n = 7;
    float f = 7;
    std::vector<std::string> sv{"keep"};
    std::vector<int32_t> iv{7};
    EXPECT_EQ(gg::find_str(ctx, c.key, s), c.str) << c.key;
    EXPECT_EQ(gg::find_bool(ctx, c.key, b), c.boolean) << c.key;
    EXPECT_EQ(gg::find_u32(ctx, c.key, u), c.u32) << c.key;
    EXPECT_EQ(gg::find_i32(ctx, c.key, i), c.i32) << c.key;
    EXPECT_EQ(gg::find_f32(ctx, c.key, f), c.f32) << c.key;
    EXPECT_EQ(gg::find_int(ctx, c.key, n), c.integer) << c.key;
    EXPECT_EQ(gg::find_str_array(ctx, c.key, sv), c.strs) << c.key;
    EXPECT_EQ(gg::find_i32_array(ctx, c.key, iv), c.ints) << c.key;
    // A miss leaves the destination alone.
    if (c.str != 1) {
      EXPECT_EQ(s, "keep") << c.key;
    }
    if (c.strs != 1) {
      EXPECT_EQ(sv, std::vector<std::string>{"keep"}) << c.key;
    }
    if (c.ints != 1) {
      EXPECT_EQ(iv, std::vector<int32_t>{7}) << c.key;
    }
  }
}

TEST_F(GgufRead, FoundValues) {
  std::string s;
  int32_t n = 0;
  // Starts non-empty so that a getter that appended would give three entries, "old", "en" and
  // "de", instead of two.
  std::vector<std::string> sv{"old"};
  std::vector<int32_t> iv;
  ASSERT_EQ(gg::find_str(ctx, "s", s), 1);
  EXPECT_EQ(s, "text");
  ASSERT_EQ(gg::find_int(ctx, "u", n), 1);
  // 0xFFFFFFFE arrives in the int32 as -2, and casting back gives the same 32 bits. A caller that
  // needs a positive size therefore has to check the range itself.
  EXPECT_EQ(static_cast<uint32_t>(n), 0xFFFFFFFEu);  // bit for bit
  ASSERT_EQ(gg::find_str_array(ctx, "strs", sv), 1);
  EXPECT_EQ(sv, (std::vector<std::string>{"en", "de"}));
  // sv still holds "en" and "de" from the read before, so an empty result proves that a found
  // empty array replaces the old contents.
  ASSERT_EQ(gg::find_str_array(ctx, "no_strs", sv), 1);
  EXPECT_TRUE(sv.empty());
  ASSERT_EQ(gg::find_i32_array(ctx, "ints", iv), 1);
  EXPECT_EQ(iv, (std::vector<int32_t>{3, -4, 5}));
}

// The two kinds of getter differ only on an absent key: require fails and logs, optional stores
// the default and stays silent. A key of the wrong type is an error for both, so a mistyped
// optional key is never hidden behind its default.
TEST_F(GgufRead, RequireAndOptionalGetters) {
  txtest::LogCapture log;
  uint32_t u = 0;
  float f = 0;
  std::string s;
  EXPECT_EQ(gg::require_u32(ctx, "u", "fam", u), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(gg::require_f32(ctx, "f", "fam", f), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(gg::require_str(ctx, "s", "fam", s), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(log.lines.empty());

  EXPECT_EQ(gg::require_u32(ctx, "i", "fam", u), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);  // an i32 is not a u32
  EXPECT_EQ(gg::require_str(ctx, "absent", "fam", s), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  // One line per failure, in call order, naming the family and the key. The successful reads
  // before added none.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], std::make_pair(3, std::string("fam: required KV \"i\" missing or wrong type")));
  EXPECT_EQ(log.lines[1].second, "fam: required KV \"absent\" missing or wrong type");
  // Emptied so that the silence expected of the optional getters below is measured from here.
  log.lines.clear();

  int32_t i = 0;
  bool b = false;
  EXPECT_EQ(gg::optional_i32(ctx, "absent", "fam", 42, i), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(gg::optional_i32(ctx, "i", "fam", 42, i), TRANSCRIBE_STATUS_OK);
  // The stored -5 wins over the default 42, which is used for an absent key only.
  EXPECT_EQ(i, -5);
  EXPECT_EQ(gg::optional_str(ctx, "absent", "fam", "dflt", s), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(s, "dflt");
  EXPECT_EQ(gg::optional_bool(ctx, "b", "fam", false, b), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(b);
  EXPECT_TRUE(log.lines.empty());

  // 9 is neither the default 42 nor the value stored before, so finding it unchanged below shows
  // that a wrong type stores nothing at all, not even the default.
  i = 9;
  EXPECT_EQ(gg::optional_i32(ctx, "u", "fam", 42, i), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);  // unsigned is the wrong type
  EXPECT_EQ(i, 9);
  EXPECT_EQ(gg::optional_bool(ctx, "s", "fam", false, b), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].second, "fam: optional KV \"u\" has wrong type");
  EXPECT_EQ(log.lines[1].second, "fam: optional KV \"s\" has wrong type");
}

// The reader stops at its first failure: later reads, the family's own
// steps included, neither run nor log nor store.
TEST_F(GgufRead, HparamReaderStopsAtFirstFailure) {
  txtest::LogCapture log;
  gg::HparamReader r{ctx, "fam"};
  // after starts at 7 and is the target of the reads that must be skipped; steps counts how many
  // of the lambdas really ran.
  int32_t absent = 0, present = 0, after = 7, steps = 0;
  r.opt_i32("absent", 42, absent);
  r.opt_i32("i", 42, present);
  r.step([&] {
    ++steps;
    return TRANSCRIBE_STATUS_OK;
  });
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(absent, 42);
  EXPECT_EQ(present, -5);
  r.step([&] {
    ++steps;
    // refuse logs the line it is given and returns the status that the reader then keeps, here a
    // GGUF load error.
    return gg::refuse("fam: own line");
  });
  // The same read succeeded above and would store -5, so 7 surviving in after means it was
  // skipped, not that it failed by itself.
  r.opt_i32("i", 42, after);
  r.u32("u", after);
  r.step([&] {
    ++steps;
    return TRANSCRIBE_STATUS_OK;
  });
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  // The first step and the refusing one ran; the third, coming after the failure, did not.
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(after, 7);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "fam: own line");

  // A failed reader stays failed, so the type error needs a fresh one. The log capture is still
  // the same, which puts the new line at index 1.
  gg::HparamReader typed{ctx, "fam"};
  typed.opt_i32("u", 42, after);  // unsigned is the wrong type
  EXPECT_EQ(typed.st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(after, 7);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1].second, "fam: optional KV \"u\" has wrong type");
}

// The families' reader: sizes past kMaxHparamSize are refused, and a null
// context fails it before any read, silently.
TEST_F(GgufRead, BoundedReaderRefusesHugeSizesAndNoContext) {
  txtest::LogCapture log;
  int32_t out = 7;
  gg::HparamReader r = gg::bounded_reader(ctx, "fam");
  // The key has the right type, so only the bound can refuse it: 0xFFFFFFFE is 4294967294, far
  // over 1048576. The message prints the unsigned value, not the -2 its bits would give as an
  // int32.
  r.u32("u", out);
  EXPECT_EQ(r.st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(out, 7);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "fam: \"u\" = 4294967294 is out of range (at most 1048576)");

  gg::HparamReader none = gg::bounded_reader(nullptr, "fam");
  none.u32("u", out);
  std::string text;
  // A second read of another type changes neither the status nor the log: the count below is still
  // the one line of the reader before.
  none.str("s", text);
  EXPECT_EQ(none.st, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(log.lines.size(), 1u);
}

// Shared readers over small files of their own.
class SharedReaders : public ::testing::Test {
 protected:
  // Writes a file through fill and opens it. The counter gives each call its own name, f0.gguf,
  // then f1.gguf, so a test can hold several contexts at once. The fixture owns the result and
  // frees it in TearDown; callers must not.
  gguf_context* open(const std::function<void(gguf_context*)>& fill) {
    const std::string p = dir.file("f" + std::to_string(n++) + ".gguf");
    txtest::write_gguf(p, fill);
    gguf_init_params ip{true, nullptr};
    gguf_context* g = gguf_init_from_file(p.c_str(), ip);
    // Stored even if opening failed, which is harmless because gguf_free ignores null.
    opened.push_back(g);
    return g;
  }
  void TearDown() override {
    for (gguf_context* g : opened) gguf_free(g);
  }
  txtest::TempDir dir;
  int n = 0;
  std::vector<gguf_context*> opened;
};

TEST_F(SharedReaders, CapabilityFlags) {
  transcribe_capabilities caps{};
  // Set to true first, so that the false in the file is seen to overwrite it rather than merely
  // match the zeroed struct.
  caps.translate = true;
  EXPECT_EQ(gg::read_capability_flags(nullptr, caps), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  gguf_context* g = open([](gguf_context* c) {
    gguf_set_val_bool(c, "stt.capability.translate", false);
    gguf_set_val_bool(c, "stt.capability.lang_detect", true);
    // An integer where a bool is expected. The checks below rely on this key being read after the
    // other two: a failure does not undo the flags already stored, so a caller must not take the
    // struct as untouched on error.
    gguf_set_val_i32(c, "stt.capability.streaming", 1);
  });
  EXPECT_EQ(gg::read_capability_flags(g, caps), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_FALSE(caps.translate);  // read before the bad key: kept
  EXPECT_TRUE(caps.lang_detect);
  EXPECT_FALSE(caps.streaming);

  caps.streaming = true;
  EXPECT_EQ(gg::read_capability_flags(open([](gguf_context*) {}), caps), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(caps.streaming);  // absent keys leave the family's values
}

TEST_F(SharedReaders, LanguageMetadata) {
  transcribe_model model;
  EXPECT_EQ(gg::read_language_metadata(nullptr, model), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  const char* langs[] = {"en", "fr"};
  const char* targets[] = {"de"};
  // A pair is written as source, then ">", then target.
  const char* pairs[] = {"en>de"};
  gguf_context* good = open([&](gguf_context* c) {
    gguf_set_arr_str(c, "general.languages", langs, 2);
    gguf_set_arr_str(c, "stt.translation.target_languages", targets, 1);
    gguf_set_arr_str(c, "stt.translation.pairs", pairs, 1);
  });
  ASSERT_EQ(gg::read_language_metadata(good, model), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(model.capabilities.n_languages, 2);
  EXPECT_STREQ(model.capabilities.languages[1], "fr");
  ASSERT_EQ(model.capabilities.n_target_languages, 1);
  EXPECT_STREQ(model.capabilities.target_languages[0], "de");
  EXPECT_TRUE(model.accepts_translation_pair("en", "de"));
  // "fr" is a listed language and "de" a listed target, but the pair list decides and holds only
  // "en>de".
  EXPECT_FALSE(model.accepts_translation_pair("fr", "de"));

  transcribe_model other;
  // A single string where an array is expected. The target list beside it is valid, so its absence
  // from the model afterwards can only come from stopping at the first key.
  gguf_context* bad = open([&](gguf_context* c) {
    gguf_set_val_str(c, "general.languages", "en");
    gguf_set_arr_str(c, "stt.translation.target_languages", targets, 1);
  });
  EXPECT_EQ(gg::read_language_metadata(bad, other), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(other.capabilities.n_target_languages, 0);  // not read after the bad key
  EXPECT_EQ(other.capabilities.target_languages, nullptr);
}

}  // namespace
