// Long audio in pieces the CLI runs one after another, cut where it is quiet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::cli {

struct Span {
    size_t begin = 0;
    size_t end = 0;
};

struct ChunkRule {
    size_t max_len;     // no piece is longer
    size_t search_len;  // a cut is looked for in the last search_len samples before max_len
    size_t frame;       // energy is measured in frames of this many samples
    size_t smooth;      // and summed over this many frames
};

// Pieces of at most 29 s, or of the model's longest input when that is
// shorter (max_audio_ms, 0 for none), cut at the quietest third of a second
// in their last 9 s (a third of the piece at most): a cut falls between words
// and each piece fits a 30 s window.
ChunkRule rule_for(int rate, int64_t max_audio_ms);

// Where the first piece of [0, n) ends: n when it fits, else a cut inside
// its last search_len samples, so that a caller holding only max_len + 1
// samples of a longer input cuts where the whole input would.
size_t first_cut(const float* pcm, size_t n, const ChunkRule& rule);

// For a model that times nothing, whose segments are the pieces run: where
// the first piece of [0, n) ends when a piece is a phrase. The cut falls in
// the first pause (0.4 s 30 dB under the loudest speech held) that ends at
// least `min_len` samples in, and, where n is the input's end, `min_len`
// before it; just before the speech after it, so that the next piece starts
// where its words do. Without one, as first_cut. `more` says whether the
// input goes on past n.
size_t first_phrase_cut(const float* pcm, size_t n, bool more, const ChunkRule& rule, size_t min_len);

// Spans that cover [0, n) in order, none longer than rule.max_len.
std::vector<Span> split_quiet(const float* pcm, size_t n, const ChunkRule& rule);

}  // namespace transcribe::cli
