// transcribe_tokenize through the shared library on a tiny Whisper model
// whose "gpt2" vocabulary and merges are written here; every expected id
// list below is worked out by hand from these two tables.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "library/engine.hpp"
#include "support/whisper_files.hpp"
#include "transcribe.h"

namespace {

namespace wt = transcribe::whisper::test;

// Byte-level spellings: a space is U+0120, a line feed U+010A, and the two
// bytes of "é" (C3 A9) are U+00C3 and U+00A9.
#define SP "\xC4\xA0"
#define LF "\xC4\x8A"
#define E_LEAD "\xC3\x83"
#define E_TAIL "\xC2\xA9"

const std::vector<std::string> kPieces = {
    "h",  "e",    "l",        "o",     SP,  "w",  "r",  "d",  "he",  "ll",  "hell",       // 0-10
    "hello", SP "w", "or",    SP "wor", "'", "s", "'s", "!",  E_LEAD, E_TAIL,          // 11-20
    E_LEAD E_TAIL, "1", "2",  "12",    "<", "|",  ">",  "n",  LF,    "rd",              // 21-30
};

// Rank order matters: "o r" comes before "r d", and "d d" joins into a piece
// the vocabulary lacks.
const std::vector<std::string> kMerges = {
    "h e", "l l", "he ll", "hell o", SP " w", "o r", SP "w or", "' s", E_LEAD " " E_TAIL, "1 2", "d d", "r d",
};

std::string tokenizer_model(const std::string& name, bool with_merges) {
    const wt::TinySpec spec;
    std::vector<std::string> vocab = wt::make_vocab(
        spec.V, {{spec.V - 3, "<|startoftranscript|>"}, {spec.V - 2, "<|notimestamps|>"}, {spec.V - 1, "<|en|>"}});
    for (size_t i = 0; i < kPieces.size(); ++i) vocab[i] = kPieces[i];
    const std::string path = wt::temp_path(name);
    EXPECT_TRUE(wt::write_gguf(path, spec, wt::make_weights(spec), [&](gguf_context* g) {
        gguf_set_val_str(g, "tokenizer.ggml.pre", "gpt2");
        wt::set_str_array(g, "tokenizer.ggml.tokens", vocab);
        if (with_merges) wt::set_str_array(g, "tokenizer.ggml.merges", kMerges);
    }));
    return path;
}

std::vector<int32_t> tokenize(const transcribe_model* m, const char* text) {
    std::vector<int32_t> ids(64, -7);
    const int32_t n = transcribe_tokenize(m, text, ids.data(), static_cast<int32_t>(ids.size()));
    if (n < 0) return {n};
    ids.resize(static_cast<size_t>(n));
    return ids;
}

TEST(LibraryTokenize, ExactIds) {
    txlib::Engine e(tokenizer_model("lib_tok.gguf", true));
    ASSERT_NE(e.model(), nullptr);
    const std::pair<const char*, std::vector<int32_t>> cases[] = {
        {"hello", {11}},
        {"hello world!", {11, 14, 2, 7, 18}},  // " world": Ġ w o r l d -> Ġw, or -> Ġwor, then l, d
        {"lll", {9, 2}},                      // equal ranks: the leftmost pair first
        {"ord", {13, 7}},                     // "o r" outranks "r d"
        {"dd", {7, 7}},                       // merged piece missing: its characters
        {"he's", {8, 17}},                    // contraction is its own word
        {"he  he", {8, 4, 4, 8}},             // of two blanks the last one starts the next word
        {"he\nhe", {8, 29, 8}},
        {"he ", {8, 4}},
        {" 12", {4, 24}},
        {"\xC3\xA9", {21}},                   // "é" through its two byte characters
        {"<|en|>", {25, 26, 1, 28, 26, 27}},  // a special token's name is plain text
        {"", {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(tokenize(e.model(), text), want) << '"' << text << '"';
}

TEST(LibraryTokenize, BufferAndFailures) {
    txlib::Engine e(tokenizer_model("lib_tok_buf.gguf", true));
    txlib::Engine bare(tokenizer_model("lib_tok_bare.gguf", false));
    ASSERT_NE(e.model(), nullptr);
    ASSERT_NE(bare.model(), nullptr);
    constexpr int32_t kUntouched = -7;
    struct Case {
        const char* name;
        const transcribe_model* model;
        const char* text;
        bool null_buffer;
        int32_t n_max;
        int32_t want;
        std::vector<int32_t> ids;  // the buffer's first entries afterwards
    };
    const Case cases[] = {
        {"exact fit", e.model(), "hello world", false, 4, 4, {11, 14, 2, 7}},
        {"room to spare", e.model(), "hello world", false, 8, 4, {11, 14, 2, 7, kUntouched}},
        {"one short", e.model(), "hello world", false, 3, -4, {kUntouched, kUntouched, kUntouched}},
        {"counting only", e.model(), "hello world", true, 0, -4, {}},
        {"NULL buffer with room", e.model(), "hello world", true, 8, INT32_MIN, {}},
        {"empty text, NULL buffer", e.model(), "", true, 0, 0, {}},
        {"NULL text", e.model(), nullptr, false, 8, INT32_MIN, {kUntouched}},
        {"NULL model", nullptr, "hello", false, 8, INT32_MIN, {kUntouched}},
        {"byte without a piece", e.model(), "hz", false, 8, INT32_MIN, {kUntouched}},
        {"malformed UTF-8", e.model(), "he\xC3(", false, 8, INT32_MIN, {kUntouched}},
        {"vocabulary without merges", bare.model(), "hello", false, 8, INT32_MIN, {kUntouched}},
        {"empty text without merges", bare.model(), "", false, 8, INT32_MIN, {kUntouched}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> buf(8, kUntouched);
        EXPECT_EQ(transcribe_tokenize(c.model, c.text, c.null_buffer ? nullptr : buf.data(), c.n_max), c.want);
        for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(buf[i], c.ids[i]) << i;
    }

    // A malformed text is contained inside the library and named in the log.
    struct Log {
        std::vector<std::string> lines;
        static void sink(int32_t, const char* text, void* self) { static_cast<Log*>(self)->lines.emplace_back(text); }
    } log;
    transcribe_log_set(&Log::sink, &log);
    EXPECT_EQ(transcribe_tokenize(e.model(), "\x80", nullptr, 0), INT32_MIN);
    transcribe_log_set(nullptr, nullptr);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().rfind("transcribe_tokenize: ", 0), 0u) << log.lines.back();
}

}  // namespace
