// Host-side decoding rules on one logits row, and how a decoded window is
// judged and cut into timed segments.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/session.hpp"
#include "tokenizer/tokenizer.hpp"

namespace transcribe::whisper {

// Last id of an ordinary text token.
inline constexpr int32_t kLastTextToken = 50256;

void suppress_tokens(float* logits, int32_t n_vocab, const std::vector<int32_t>& ids);

// Edits the row in place. The sequence must hold just the tokens produced for this window, without
// the prompt: an empty one is what triggers the rules for the first token.
void apply_timestamp_rules(float* logits, const int32_t* seq_begin, const int32_t* seq_end, bool enabled,
                           int32_t no_timestamps_id, int32_t ts_begin, int32_t n_vocab, int32_t eot,
                           int32_t max_initial_index);

int32_t pick_greedy(const float* logits, int32_t n_vocab, float& logprob);
// scratch may be null, in which case a local buffer is allocated for the call; passing one avoids
// that allocation per token.
int32_t sample_token(const float* logits, int32_t n_vocab, std::mt19937& gen, std::vector<double>* scratch, float T);
float token_logprob(const float* logits, int32_t n_vocab, int32_t id, float scale);
float no_speech_prob(const float* logits, int32_t n_vocab, int32_t no_speech_id);
float compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab);

// segments and slices aren't parallel: a slice whose text is empty adds no segment, and with
// make_segments off only slices are filled.
struct SegmentSplit {
    std::vector<SegmentRecord> segments;
    std::vector<std::vector<int32_t>> slices;
    int32_t seek_advance = 0;  // mel frames
};

// Replaces whatever out held. An empty token list leaves no slices and an advance of the full
// seek_num_frames.
void split_segments(SegmentSplit& out, const std::vector<int32_t>& tokens, const Tokenizer& tok, int64_t offset_ms,
                    int32_t seek_num_frames, bool make_segments, int32_t ts_begin, int32_t ts_end);
std::string segment_text(const std::vector<int32_t>& tokens, size_t from, size_t to, int32_t ts_begin, int32_t ts_end,
                         const Tokenizer& tok);
void render_raw_text(std::string& out, const Tokenizer& tok, const std::vector<int32_t>& tokens, int32_t ts_begin);

}  // namespace transcribe::whisper
