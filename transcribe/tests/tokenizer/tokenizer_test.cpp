// Loading a vocabulary from tokenizer.ggml.* keys, byte-pair encoding and decoding.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "ggml-cpp.h"
#include "gguf.h"
#include "tokenizer/tokenizer.hpp"
#include "tokenizer/unicode.hpp"
#include "transcribe.h"

using transcribe::Tokenizer;
namespace u = transcribe::unicode;

namespace {

// The text is copied into a string, so a line can be compared after the callback has returned.
struct LogLine {
  int32_t level;
  std::string text;
};
// Global because the log callback is a plain function that ignores its user pointer. The tests
// share it, so it has to be emptied before lines are counted.
std::vector<LogLine> g_logs;

void capture(int32_t level, const char* text, void*) { g_logs.push_back({level, text}); }

// Tests that check log output use this fixture. It empties g_logs before it installs capture, and
// it removes the callback afterwards so that later tests do not add lines here.
class Logs : public ::testing::Test {
 protected:
  void SetUp() override {
    g_logs.clear();
    transcribe_log_set(capture, nullptr);
  }
  void TearDown() override { transcribe_log_set(nullptr, nullptr); }
};

// A GGUF file the test writes and reads back, so load sees what a model file holds.
class GgufFile {
 public:
  GgufFile() : ctx_(gguf_init_empty()) {}
  // path_ stays empty until reload runs, so an object that was never written has no file to
  // remove.
  ~GgufFile() {
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  gguf_context* ctx() { return ctx_.get(); }

  // The pointers in p borrow from v and need to last only for the call, because gguf copies the
  // strings. Setting a key that exists replaces it, which lets a test write the standard
  // vocabulary first and then override one array.
  void strings(const char* key, const std::vector<std::string>& v) {
    std::vector<const char*> p;
    for (const auto& s : v) p.push_back(s.c_str());
    gguf_set_arr_str(ctx_.get(), key, p.data(), p.size());
  }

  // Writes the context to disk and parses it again. The returned context belongs to this object,
  // so it is valid only while the GgufFile lives.
  const gguf_context* reload() {
    // The process id keeps test processes running side by side apart, and the counter separates
    // files written by the same process.
    path_ = (std::filesystem::temp_directory_path() /
             ("tok-" + std::to_string(getpid()) + "-" + std::to_string(counter_++) + ".gguf"))
                .string();
    if (!gguf_write_to_file(ctx_.get(), path_.c_str(), true)) throw std::runtime_error("gguf write failed");
    // The first field asks for no tensor data and the second for no ggml context, so just the
    // metadata is read.
    gguf_init_params params{true, nullptr};
    loaded_.reset(gguf_init_from_file(path_.c_str(), params));
    if (!loaded_) throw std::runtime_error("gguf read failed");
    return loaded_.get();
  }

 private:
  gguf_context_ptr ctx_;
  gguf_context_ptr loaded_;
  std::string path_;
  static inline int counter_ = 0;
};

// Gives the printable character that stands for a byte in the byte-level alphabet; a space becomes
// "Ġ".
std::string sp(uint8_t b) { return u::byte_to_unicode(b); }

// Byte-level vocabulary: id b is byte b, then merged pieces.
const std::vector<std::string> kMerges = {
    "h e", "l l", "he ll", "hell o", sp(' ') + " w", sp(' ') + "w o", "a a", "aa a", "x y", "0 2", sp(' ') + " 2",
};
// Position is id. Bytes take 0 to 255, so a character literal such as 'l' is also its token id,
// and the merged pieces follow from "he" = 256 to "Ġ2" = 265. Add new pieces at the end, or the
// constants below shift.
std::vector<std::string> gpt2_pieces() {
  std::vector<std::string> p;
  for (int b = 0; b < 256; ++b) p.push_back(sp(static_cast<uint8_t>(b)));
  // "xy" is a merge without a piece: the fallback spells it byte by byte.
  for (const char* m : {"he", "ll", "hell", "hello", "Ġw", "Ġwo", "aa", "aaa", "02", "Ġ2"}) p.push_back(m);
  return p;
}
constexpr int32_t kHello = 259, kSpaceWo = 261, kAa = 262, kAaa = 263, k02 = 264, kSpace2 = 265;

// A null pre leaves the key out. Callers may edit the context afterwards, so a test can start from
// a valid file and spoil a single key.
void write_gpt2(GgufFile& f, const char* pre = "gpt2") {
  gguf_set_val_str(f.ctx(), "tokenizer.ggml.model", "gpt2");
  if (pre) gguf_set_val_str(f.ctx(), "tokenizer.ggml.pre", pre);
  f.strings("tokenizer.ggml.tokens", gpt2_pieces());
  f.strings("tokenizer.ggml.merges", kMerges);
  gguf_set_val_u32(f.ctx(), "tokenizer.ggml.eos_token_id", 7);
}

// The file is gone when this returns, so the tests also rely on the tokenizer not pointing into
// the GGUF context. EXPECT is used because ASSERT cannot return from a function that has a value
// to give back.
Tokenizer loaded_gpt2(const char* pre = "gpt2") {
  GgufFile f;
  write_gpt2(f, pre);
  Tokenizer t;
  EXPECT_EQ(t.load(f.reload()), TRANSCRIBE_STATUS_OK);
  return t;
}

// Takes int so that character literals and ids above 255 can stand in the same braces.
std::vector<int32_t> ids(std::initializer_list<int> bytes_or_ids) { return {bytes_or_ids.begin(), bytes_or_ids.end()}; }

}  // namespace

TEST(TokenizerLoad, ReadsEveryKey) {
  GgufFile f;
  gguf_set_val_str(f.ctx(), "tokenizer.ggml.model", "unigram");
  // The literal is split before "a" because a hex escape would otherwise swallow it as another
  // digit. Ids 2 and 3 are both "b" on purpose, for the duplicate lookup below.
  f.strings("tokenizer.ggml.tokens", {"<unk>", "\xE2\x96\x81" "a", "b", "b", "<|x|>"});
  float scores[] = {0, -1, -2, -3, -4};
  gguf_set_arr_data(f.ctx(), "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores, 5);
  int32_t types[] = {2, 1, 1, 1, 3};
  gguf_set_arr_data(f.ctx(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types, 5);
  // Unknown and blank ids are written as INT32 and the bos id as UINT32, so both accepted types
  // are read. No eos key is written, which is why eos_id is expected to be -1.
  gguf_set_val_i32(f.ctx(), "tokenizer.ggml.unknown_token_id", 0);
  gguf_set_val_u32(f.ctx(), "tokenizer.ggml.bos_token_id", 1);
  gguf_set_val_i32(f.ctx(), "tokenizer.ggml.blank_token_id", 4);

  Tokenizer t;
  ASSERT_EQ(t.load(f.reload()), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(t.kind, Tokenizer::Kind::SentencePiece);
  EXPECT_EQ(t.model, "unigram");
  EXPECT_EQ(t.pre, "qwen2");  // absent key
  EXPECT_EQ(t.scores, (std::vector<float>{0, -1, -2, -3, -4}));
  EXPECT_EQ(t.token_types, (std::vector<int32_t>{2, 1, 1, 1, 3}));
  EXPECT_EQ(t.unk_id, 0);
  EXPECT_EQ(t.bos_id, 1);
  EXPECT_EQ(t.eos_id, -1);
  EXPECT_EQ(t.blank_id, 4);
  EXPECT_EQ(t.token_id("b"), 2);  // first of two equal pieces
  EXPECT_EQ(t.piece(3), "b");
  EXPECT_EQ(t.piece(-1), "");
  // There are five tokens, so 5 is the first id past the end. Ids out of range on either side give
  // an empty piece, and is_control answers false for them.
  EXPECT_EQ(t.piece(5), "");
  EXPECT_TRUE(t.is_control(4));
  EXPECT_FALSE(t.is_control(0));
  EXPECT_FALSE(t.is_control(5));
  EXPECT_FALSE(t.is_control(-1));
  EXPECT_FALSE(t.can_encode());

  t.add_special_token("<|special|>", 9);
  t.add_special_token("b", 9);
  EXPECT_EQ(t.token_id("<|special|>"), 9);
  EXPECT_EQ(t.token_id("b"), 2);  // the vocabulary wins over added names
  EXPECT_EQ(t.token_id("nothing"), -1);
}

// An unsupported model name gives NOT_IMPLEMENTED rather than a load error, and kind then reads
// SentencePiece. The names "unigram" and "bpe" share one kind, while "gpt2" alone selects
// byte-level merging.
TEST(TokenizerLoad, KindFollowsModelName) {
  struct Case {
    const char* model;
    transcribe_status status;
    Tokenizer::Kind kind;
  } cases[] = {
      {"unigram", TRANSCRIBE_STATUS_OK, Tokenizer::Kind::SentencePiece},
      {"bpe", TRANSCRIBE_STATUS_OK, Tokenizer::Kind::SentencePiece},
      {"gpt2", TRANSCRIBE_STATUS_OK, Tokenizer::Kind::ByteLevelBpe},
      {"char", TRANSCRIBE_STATUS_OK, Tokenizer::Kind::RawBytes},
      {"wordpiece", TRANSCRIBE_STATUS_NOT_IMPLEMENTED, Tokenizer::Kind::SentencePiece},
  };
  for (const auto& c : cases) {
    GgufFile f;
    gguf_set_val_str(f.ctx(), "tokenizer.ggml.model", c.model);
    f.strings("tokenizer.ggml.tokens", {"a"});
    Tokenizer t;
    EXPECT_EQ(t.load(f.reload()), c.status) << c.model;
    EXPECT_EQ(t.kind, c.kind) << c.model;
  }
}

// Each case takes the valid gpt2 file, breaks one key and expects a load error with one exact log
// line. The arrays that are too short hold 1 entry against 266 tokens. In the merge cases a space
// in first place does not count as a separator, so " x" is refused just like "ab" and the empty
// string.
TEST_F(Logs, LoadRefusesMalformedKeys) {
  using Edit = std::function<void(GgufFile&)>;
  // The lambdas capture these two by reference, so they are declared ahead of the table and
  // outlive it.
  float one = 1.0f;
  int32_t type = 1;
  struct Case {
    const char* name;
    Edit edit;
    std::string log;
  } cases[] = {
      {"model missing", [](GgufFile& f) { gguf_remove_key(f.ctx(), "tokenizer.ggml.model"); }, "tokenizer.load: tokenizer.ggml.model is missing or not a string"},
      {"model not a string", [](GgufFile& f) { gguf_set_val_i32(f.ctx(), "tokenizer.ggml.model", 1); }, "tokenizer.load: tokenizer.ggml.model is missing or not a string"},
      {"pre not a string", [](GgufFile& f) { gguf_set_val_u32(f.ctx(), "tokenizer.ggml.pre", 1); },
       "tokenizer.load: tokenizer.ggml.pre is not a string"},
      {"tokens missing", [](GgufFile& f) { gguf_remove_key(f.ctx(), "tokenizer.ggml.tokens"); }, "tokenizer.load: tokenizer.ggml.tokens is missing, empty or not a string array"},
      {"tokens empty", [](GgufFile& f) { f.strings("tokenizer.ggml.tokens", {}); }, "tokenizer.load: tokenizer.ggml.tokens is missing, empty or not a string array"},
      {"tokens not strings",
       [&](GgufFile& f) { gguf_set_arr_data(f.ctx(), "tokenizer.ggml.tokens", GGUF_TYPE_INT32, &type, 1); }, "tokenizer.load: tokenizer.ggml.tokens is missing, empty or not a string array"},
      {"scores too short",
       [&](GgufFile& f) { gguf_set_arr_data(f.ctx(), "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, &one, 1); }, "tokenizer.load: tokenizer.ggml.scores is not a FLOAT32 array of one score per token"},
      {"scores not floats", [&](GgufFile& f) { gguf_set_val_f32(f.ctx(), "tokenizer.ggml.scores", 1.0f); },
       "tokenizer.load: tokenizer.ggml.scores is not a FLOAT32 array of one score per token"},
      {"token types too short",
       [&](GgufFile& f) { gguf_set_arr_data(f.ctx(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, &type, 1); }, "tokenizer.load: tokenizer.ggml.token_type is not an INT32 array of one type per token"},
      {"token types as floats",
       [&](GgufFile& f) { gguf_set_arr_data(f.ctx(), "tokenizer.ggml.token_type", GGUF_TYPE_FLOAT32, &one, 1); }, "tokenizer.load: tokenizer.ggml.token_type is not an INT32 array of one type per token"},
      {"merges not an array", [](GgufFile& f) { gguf_set_val_str(f.ctx(), "tokenizer.ggml.merges", "a b"); },
       "tokenizer.load: tokenizer.ggml.merges is not a string array"},
      {"merge without space", [](GgufFile& f) { f.strings("tokenizer.ggml.merges", {"h e", "ab"}); },
       "tokenizer.load: merge 1 has no space separator: \"ab\""},
      {"merge whose only space leads", [](GgufFile& f) { f.strings("tokenizer.ggml.merges", {" x"}); },
       "tokenizer.load: merge 0 has no space separator: \" x\""},
      {"empty merge", [](GgufFile& f) { f.strings("tokenizer.ggml.merges", {""}); },
       "tokenizer.load: merge 0 has no space separator: \"\""},
      {"eos id as string", [](GgufFile& f) { gguf_set_val_str(f.ctx(), "tokenizer.ggml.eos_token_id", "7"); },
       "tokenizer.load: tokenizer.ggml.eos_token_id is not an INT32 or UINT32"},
      {"blank id as float", [](GgufFile& f) { gguf_set_val_f32(f.ctx(), "tokenizer.ggml.blank_token_id", 1); },
       "tokenizer.load: tokenizer.ggml.blank_token_id is not an INT32 or UINT32"},
  };
  for (const auto& c : cases) {
    // SetUp runs once per test, not once per case, so the lines of the previous case must be
    // dropped here.
    g_logs.clear();
    GgufFile f;
    write_gpt2(f);
    c.edit(f);
    Tokenizer t;
    EXPECT_EQ(t.load(f.reload()), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR) << c.name;
    // One line, naming the key.
    ASSERT_EQ(g_logs.size(), 1u) << c.name;
    EXPECT_EQ(g_logs[0].level, TRANSCRIBE_LOG_LEVEL_ERROR);
    EXPECT_EQ(g_logs[0].text, c.log);
  }
  Tokenizer t;
  // A null context is the caller's mistake and gets INVALID_ARGUMENT, unlike the load error for a
  // malformed file.
  EXPECT_EQ(t.load(nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// The search for the separator starts at the second byte. "a b c" splits at index 1 into "a" and
// "b c"; in "  x" the space at index 0 is skipped and the one at index 1 separates " " from "x".
// The rank is the position in the array.
TEST(TokenizerLoad, MergeSplitsAtFirstSpaceAfterFirstByte) {
  GgufFile f;
  write_gpt2(f);
  f.strings("tokenizer.ggml.merges", {"a b c", "  x", "a b"});
  Tokenizer t;
  ASSERT_EQ(t.load(f.reload()), TRANSCRIBE_STATUS_OK);
  // Keys join the two halves with byte 0x1F. The literal is broken after it because "b" is a hex
  // digit and would be read as part of the escape.
  EXPECT_EQ(t.merge_ranks.at("a\x1F" "b c"), 0);
  EXPECT_EQ(t.merge_ranks.at(" \x1F" "x"), 1);
  EXPECT_EQ(t.merge_ranks.at("a\x1F" "b"), 2);
  // The three merges replaced those from write_gpt2, so none of the earlier ones may be counted.
  EXPECT_EQ(t.merge_ranks.size(), 3u);
}

// Loads a one-piece "char" vocabulary over a filled tokenizer. Merges, added names and the piece
// lookup must all be renewed, and pre goes back to its default "qwen2" instead of keeping "gpt2",
// since the second file has no such key.
TEST(TokenizerLoad, LoadingAgainReplacesTables) {
  Tokenizer t = loaded_gpt2();
  t.add_special_token("<|x|>", 3);
  GgufFile f;
  gguf_set_val_str(f.ctx(), "tokenizer.ggml.model", "char");
  f.strings("tokenizer.ggml.tokens", {"q"});
  ASSERT_EQ(t.load(f.reload()), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(t.pieces.size(), 1u);
  EXPECT_TRUE(t.merge_ranks.empty());
  EXPECT_TRUE(t.added_tokens.empty());
  EXPECT_EQ(t.token_id("he"), -1);
  EXPECT_EQ(t.pre, "qwen2");
}

TEST(TokenizerVocab, SetVocabInstallsRawBytes) {
  Tokenizer t = loaded_gpt2();
  // An empty vocabulary is refused before anything changes, so the gpt2 tables are still whole and
  // can still encode.
  EXPECT_EQ(t.set_vocab({}, 1, 2, 3, 4), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(t.kind, Tokenizer::Kind::ByteLevelBpe);
  EXPECT_EQ(t.pieces.size(), gpt2_pieces().size());
  EXPECT_TRUE(t.can_encode());

  // The third id is the end token and the last one the blank. The repeated "a" resolves to its
  // first id, as it does after load.
  ASSERT_EQ(t.set_vocab({"a", "b", "a"}, 0, 1, 2, -1), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(t.kind, Tokenizer::Kind::RawBytes);
  EXPECT_EQ(t.model, "");
  EXPECT_EQ(t.pre, "");
  EXPECT_TRUE(t.merge_ranks.empty());
  EXPECT_EQ(t.token_id("a"), 0);
  EXPECT_EQ(t.eos_id, 2);
  EXPECT_EQ(t.blank_id, -1);
  // Raw bytes need no merges to encode, whereas a byte-level vocabulary without them cannot.
  EXPECT_TRUE(t.can_encode());
}

// For "hello" the ranks run "h e" 0, "l l" 1, "he ll" 2 and "hell o" 3, ending in the single id
// 259. In " world" the space joins "w" and then "o" to give 261, and no merge covers "r", "l" or
// "d", so these stay bytes.
TEST(TokenizerEncode, ByteLevelMergesByRankThenLeftmost) {
  Tokenizer t = loaded_gpt2();
  struct Case {
    std::string text;
    std::vector<int32_t> ids;
  } cases[] = {
      {"hello", ids({kHello})},
      {"hello world", ids({kHello, kSpaceWo, 'r', 'l', 'd'})},
      {"hel", ids({256, 'l'})},
      // Equal ranks: the left pair merges first, so "aaa" is "aa"+"a" -> "aaa".
      {"aaa", ids({kAaa})},
      // Every rank-6 merge happens before the rank-7 one could.
      {"aaaa", ids({kAa, kAa})},
      {"a aa", ids({'a', ' ', kAa})},
      // A merged symbol without its own piece falls back to its characters.
      {"xy", ids({'x', 'y'})},
      // Special-token names are plain text.
      {"<|", ids({'<', '|'})},
      {"", {}},
  };
  for (const auto& c : cases) {
    // Starts with a stale id to show that encode replaces the output, also for empty text.
    std::vector<int32_t> out = {99};
    EXPECT_EQ(t.encode(c.text, out), TRANSCRIBE_STATUS_OK) << c.text;
    EXPECT_EQ(out, c.ids) << c.text;
  }
}

TEST(TokenizerEncode, NonAsciiBytesUseTheAlphabet) {
  Tokenizer t = loaded_gpt2();
  std::vector<int32_t> out;
  ASSERT_EQ(t.encode("\xC3\xA9", out), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(out, ids({0xC3, 0xA9}));
  EXPECT_EQ(t.decode(out.data(), 2), "\xC3\xA9");
  // 0xC3 opens a two-byte character and "(" cannot continue it. Malformed UTF-8 is reported by an
  // exception here, not by a status.
  EXPECT_THROW(t.encode("bad \xC3(", out), std::invalid_argument);
}

TEST_F(Logs, EncodeRefusesWhatItCannotDo) {
  // A tokenizer that was never loaded has the SentencePiece kind. Encoding with it is refused
  // without a log line, and the output is emptied.
  Tokenizer sentencepiece;
  sentencepiece.install_pieces({"a"});
  std::vector<int32_t> out = {1};
  EXPECT_EQ(sentencepiece.encode("a", out), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(g_logs.empty());

  GgufFile f;
  write_gpt2(f);
  // Missing merges do not stop the load, because decoding needs none; the refusal comes when
  // encode is called.
  gguf_remove_key(f.ctx(), "tokenizer.ggml.merges");
  Tokenizer no_merges;
  ASSERT_EQ(no_merges.load(f.reload()), TRANSCRIBE_STATUS_OK);
  EXPECT_FALSE(no_merges.can_encode());
  EXPECT_EQ(no_merges.encode("a", out), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  ASSERT_EQ(g_logs.size(), 1u);
  EXPECT_EQ(g_logs[0].text,
            "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");

  // A character whose bytes are missing from the vocabulary: ids before it stay.
  g_logs.clear();
  Tokenizer partial = loaded_gpt2();
  // Replaces the pieces but keeps the merges. "he" still merges and is now id 2, then the space of
  // " q" has no piece, so encoding stops with [2] in the output.
  partial.install_pieces({"h", "e", "he", "ll"});
  EXPECT_EQ(partial.encode("he q", out), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(out, ids({2}));
  ASSERT_EQ(g_logs.size(), 1u);
  EXPECT_EQ(g_logs[0].text, "tokenizer.encode: byte-fallback piece not in vocab (\"Ġ\")");
}

// Under gpt2 the whole " 2024" is one word: "0 2" (rank 9) merges before "Ġ 2" (rank 10), giving
// "Ġ2", "02", "4". Under granite "202" is a word of its own, so "02" merges but the space cannot.
// An empty name follows qwen2 silently, while an unknown one does the same with a warning and
// still returns OK.
TEST_F(Logs, PreTokenizerNameChoosesRules) {
  struct Case {
    const char* pre;
    std::vector<int32_t> ids;
    bool warns;
  } cases[] = {
      // " 2024" is one word under GPT-2 rules, a space and single digits under
      // qwen2, a space, "202" and "4" under granite.
      {"gpt2", ids({kSpace2, k02, '4'}), false},
      {"qwen2", ids({' ', '2', '0', '2', '4'}), false},
      {"granite", ids({' ', '2', k02, '4'}), false},
      {"", ids({' ', '2', '0', '2', '4'}), false},
      {"mystery", ids({' ', '2', '0', '2', '4'}), true},
  };
  for (const auto& c : cases) {
    g_logs.clear();
    // Loading happens after the clear, so the single warning expected below also shows that load
    // adds none of its own.
    Tokenizer t = loaded_gpt2(c.pre);
    std::vector<int32_t> out;
    EXPECT_EQ(t.encode(" 2024", out), TRANSCRIBE_STATUS_OK) << c.pre;
    EXPECT_EQ(out, c.ids) << c.pre;
    if (c.warns) {
      ASSERT_EQ(g_logs.size(), 1u);
      EXPECT_EQ(g_logs[0].level, TRANSCRIBE_LOG_LEVEL_WARN);
      EXPECT_EQ(g_logs[0].text, "tokenizer.encode: unknown tokenizer.ggml.pre \"mystery\"; falling back to qwen2");
    } else {
      EXPECT_TRUE(g_logs.empty()) << c.pre;
    }
  }
}

TEST_F(Logs, RawBytesEncodeByteByByte) {
  Tokenizer t;
  EXPECT_EQ(t.set_vocab({"h", "i", " ", "hi"}, -1, -1, -1, -1), TRANSCRIBE_STATUS_OK);
  std::vector<int32_t> out;
  ASSERT_EQ(t.encode("hi hi", out), TRANSCRIBE_STATUS_OK);
  // Without merges every byte is its own piece, even where "hi" exists.
  EXPECT_EQ(out, ids({0, 1, 2, 0, 1}));
  ASSERT_EQ(t.encode("", out), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(out.empty());

  // "h" and "i" are encoded before "x" (0x78) fails, and their ids remain in the output beside the
  // error.
  EXPECT_EQ(t.encode("hix", out), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(out, ids({0, 1}));
  ASSERT_EQ(g_logs.size(), 1u);
  EXPECT_EQ(g_logs[0].text, "tokenizer.encode: byte 0x78 not in vocab");

  g_logs.clear();
  // set_vocab left pre empty. Any splitting rule named here conflicts with raw bytes, so "qwen2"
  // is turned down as an invalid argument even though both letters are in the vocabulary.
  t.pre = "qwen2";
  EXPECT_EQ(t.encode("hi", out), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(g_logs.size(), 1u);
  EXPECT_EQ(g_logs[0].text, "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab");

  // With no pieces at all the first byte already has no id, so the result is an error and not an
  // empty success.
  Tokenizer empty;
  empty.kind = Tokenizer::Kind::RawBytes;
  EXPECT_EQ(empty.encode("hi", out), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
}

TEST(TokenizerDecode, EachKindSpellsItsPieces) {
  Tokenizer spm;
  // "<0x41>" decodes to the byte "A" and lowercase "<0x0a>" to a newline, but "<0x4g>" is not
  // valid hex and stays as text. Each U+2581 turns into a space, also inside a piece.
  spm.install_pieces({"<0x41>", "\xE2\x96\x81" "b", "<0x4g>", "x\xE2\x96\x81\xE2\x96\x81y", "<0x0a>"});
  // -1 and 5 lie outside the five pieces and are skipped without ending the decode.
  int32_t a[] = {0, 1, 2, 3, 4, -1, 5};
  EXPECT_EQ(spm.decode(a, 7), "A b<0x4g>x  y\n");
  int32_t bad[] = {-1, 99};
  EXPECT_EQ(spm.decode(bad, 2), "");
  // Null ids give an empty string even when the count is 3.
  EXPECT_EQ(spm.decode(nullptr, 3), "");
  EXPECT_EQ(spm.decode(a, 0), "");

  Tokenizer bpe = loaded_gpt2();
  // install_pieces keeps the kind, so these are decoded as byte-level pieces. "Ġ" maps back to a
  // space, and the lone byte 0xC4, an unfinished character, is passed through unchanged.
  bpe.install_pieces({"Ġworld", "\xE2\x82\xAC", "\xC4"});  // an unmapped euro sign passes through
  int32_t b[] = {0, 1, 2};
  EXPECT_EQ(bpe.decode(b, 3), " world\xE2\x82\xAC\xC4");

  Tokenizer raw;
  // Raw pieces are joined exactly as stored: 0xFF need not be valid UTF-8, and "<0x41>" is not
  // treated as a byte escape.
  raw.set_vocab({"a", "\xFF", "<0x41>"}, -1, -1, -1, -1);
  int32_t r[] = {0, 1, 2};
  EXPECT_EQ(raw.decode(r, 3), "a\xFF<0x41>");
}

// With all 256 bytes in the vocabulary, valid UTF-8 text has a spelling whatever the merges do.
// The samples cover runs of spaces, newlines, characters of two and three bytes, digits and
// contractions in both cases, where the word splitting could lose or reorder bytes.
TEST(TokenizerEncode, RoundTripsThroughDecode) {
  Tokenizer t = loaded_gpt2("qwen2");
  for (std::string text : {"hello world", "  aaa\n\n xy", "caf\xC3\xA9 \xE2\x82\xAC 12", "it's THEY'LL"}) {
    std::vector<int32_t> out;
    ASSERT_EQ(t.encode(text, out), TRANSCRIBE_STATUS_OK) << text;
    EXPECT_EQ(t.decode(out.data(), static_cast<int32_t>(out.size())), text);
  }
}
