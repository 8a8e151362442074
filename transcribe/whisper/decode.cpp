/*
 * Works on one row of logits in host memory and on the token lists built from such rows. The
 * masking functions write minus infinity into the row in place, and the pickers and probability
 * functions then read that same row, so masking has to come before picking. Token suppression
 * belongs before the timestamp rules, because those weigh timestamps against text using whatever
 * is still unmasked. Once a window is decoded, its tokens are scored for repetition, cut into
 * timed segments or rendered with visible stamps. No state is kept between calls; buffers and the
 * random generator belong to the caller.
 */
#include "whisper/decode.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "blocks/text.hpp"
#include "kernels/logit_rows.hpp"

namespace transcribe::whisper {
namespace {

using logit_rows::argmax;
using logit_rows::log_sum_exp;
using logit_rows::log_sum_exp_at;
using logit_rows::max_not_nan;

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

bool finite(float v) { return std::isfinite(v); }

// Masks the half-open range [from, to). A negative start is raised to 0 and an empty or reversed
// range writes nothing, but the end is taken as given and must lie within the row.
void fill(float* logits, int32_t from, int32_t to) {
    for (int32_t i = std::max(from, 0); i < to; ++i) logits[i] = kNegInf;
}

int32_t argmax(const float* l, int32_t n) {
    float top;
    return argmax(l, n, top);
}

}  // namespace

void suppress_tokens(float* logits, int32_t n_vocab, const std::vector<int32_t>& ids) {
    for (int32_t id : ids)
        if (id >= 0 && id < n_vocab) logits[id] = kNegInf;
}

// Steers the next token by the tokens so far. After text and then one stamp, a stamp or an id from
// eot up must follow; after two stamps in a row, or a lone opening stamp, no further stamp may
// follow.
void apply_timestamp_rules(float* logits, const int32_t* seq_begin, const int32_t* seq_end, bool enabled,
                           int32_t no_timestamps_id, int32_t ts_begin, int32_t n_vocab, int32_t eot,
                           int32_t max_initial_index) {
    if (!enabled) return;
    if (no_timestamps_id >= 0 && no_timestamps_id < n_vocab) logits[no_timestamps_id] = kNegInf;
    const ptrdiff_t n = seq_end - seq_begin;
    auto is_ts = [&](int32_t t) { return t >= ts_begin && t < n_vocab; };
    const bool last_ts = n > 0 && is_ts(seq_begin[n - 1]);
    // A sequence of one token counts as having a stamp before it, so a lone opening stamp is
    // treated as a finished pair and text has to come next.
    const bool penult_ts = n < 2 || is_ts(seq_begin[n - 2]);
    if (last_ts) {
        if (penult_ts) {
            fill(logits, ts_begin, n_vocab);
        } else {
            fill(logits, 0, std::min(eot, n_vocab));
        }
    }
    // Only the latest stamp matters: it is the floor for the next one. With ts_begin 100, after
    // [100, 5, 110] the floor is 110 itself, so the closing stamp may repeat to open the next
    // segment; after [100, 5] it is 101, so a segment can't close at the time it opened.
    for (ptrdiff_t i = n - 1; i >= 0; --i) {
        const int32_t t = seq_begin[i];
        if (!is_ts(t)) continue;
        const int32_t limit = (last_ts && !penult_ts) ? t : t + 1;
        fill(logits, ts_begin, std::min(limit, n_vocab));
        break;
    }
    // The first token must be a timestamp. A max_initial_index of 50 leaves ts_begin to ts_begin +
    // 50 open, that is, starts up to 1.00 s; a negative value lifts the cap.
    if (n == 0) {
        fill(logits, 0, ts_begin);
        if (max_initial_index >= 0 && ts_begin + max_initial_index + 1 < n_vocab) {
            fill(logits, ts_begin + max_initial_index + 1, n_vocab);
        }
    }
    if (ts_begin < 1) return;
    // Raw logits are enough here, since softmax would shift both sides by the same amount. All
    // stamps together compete with the single best text id: three stamps at 1.0 give 1 + ln 3 =
    // 2.10 and beat a text logit of 2.0, though none would alone. If everything is masked, the
    // comparison is false and nothing changes.
    const float mass = ts_begin < n_vocab ? log_sum_exp(logits, ts_begin, n_vocab) : kNegInf;
    const int32_t n_text = std::min(ts_begin, n_vocab);
    const float text_max = max_not_nan(logits, n_text);
    if (mass > text_max) fill(logits, 0, std::min(ts_begin, n_vocab));
}

// The log-probability is the chosen logit minus the log-sum-exp of the whole row, so masked ids
// take no share. An empty row gives id 0 with minus infinity.
int32_t pick_greedy(const float* logits, int32_t n_vocab, float& logprob) {
    if (n_vocab < 1) {
        logprob = kNegInf;
        return 0;
    }
    float top;
    const int32_t id = argmax(logits, n_vocab, top);
    // A finite top is the largest finite value too: the log-sum-exp needs no pass of its own for it.
    const float lse = finite(top) ? log_sum_exp_at(logits, 0, n_vocab, top) : log_sum_exp(logits, 0, n_vocab);
    logprob = finite(lse) ? logits[id] - lse : kNegInf;
    return id;
}

// Draws an id from softmax(logits / T) by walking the cumulative weights. The greedy and
// nothing-finite exits leave gen untouched, so the random stream advances only when a draw is
// made.
int32_t sample_token(const float* logits, int32_t n_vocab, std::mt19937& gen, std::vector<double>* scratch, float T) {
    if (T <= 0.0f) return n_vocab < 2 ? 0 : argmax(logits, n_vocab);
    float m = kNegInf;
    for (int32_t i = 0; i < n_vocab; ++i)
        if (finite(logits[i])) m = std::max(m, logits[i]);
    if (!finite(m)) return 0;
    std::vector<double> local;
    // The scratch buffer grows but isn't shrunk, so it may be longer than the row and hold weights
    // from an earlier call. Clearing the first n_vocab entries matters because non-finite logits
    // are skipped below without writing.
    std::vector<double>& p = scratch != nullptr ? *scratch : local;
    if (p.size() < static_cast<size_t>(n_vocab)) p.resize(static_cast<size_t>(n_vocab));
    std::fill(p.begin(), p.begin() + n_vocab, 0.0);
    double sum = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) {
        if (!finite(logits[i])) continue;
        // Subtracting the maximum keeps exponents at or below 0, so a small T can't overflow.
        // Logits [2, 1] at T = 0.5 weigh 1 and 0.135, which gives the first id a chance of about
        // 0.88.
        p[i] = std::exp(static_cast<double>((logits[i] - m) / T));
        sum += p[i];
    }
    if (sum <= 0.0) return argmax(logits, n_vocab);
    const double u = std::generate_canonical<double, 64>(gen) * sum;
    double c = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) {
        c += p[i];
        // The comparison is strict so that a masked id, whose weight is 0, isn't picked even when
        // u is 0.
        if (c > u) return std::min(i, n_vocab - 1);
    }
    return n_vocab - 1;
}

// Here scale multiplies the logits, as 1/T would, and a non-positive one counts as 1. For logits
// [2, 1], id 1 and scale 2, the result is 2 - (4 + ln 1.135) = -2.13.
float token_logprob(const float* logits, int32_t n_vocab, int32_t id, float scale) {
    if (id < 0 || id >= n_vocab) return kNegInf;
    const float s = scale > 0.0f ? scale : 1.0f;
    float m = kNegInf;
    for (int32_t i = 0; i < n_vocab; ++i) {
        const float v = logits[i] * s;
        if (finite(v)) m = std::max(m, v);
    }
    if (!finite(m)) return kNegInf;
    double sum = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i) {
        const float v = logits[i] * s;
        if (finite(v)) sum += std::exp(static_cast<double>(v - m));
    }
    if (sum <= 0.0) return kNegInf;
    return static_cast<float>(s * logits[id] - (m + std::log(sum)));
}

// Softmax share of a single id. A masked no_speech_id yields 0, so the row has to be read before
// that id is suppressed.
float no_speech_prob(const float* logits, int32_t n_vocab, int32_t no_speech_id) {
    float m = kNegInf;
    for (int32_t i = 0; i < n_vocab; ++i)
        if (finite(logits[i])) m = std::max(m, logits[i]);
    if (!finite(m)) return 0.0f;
    double sum = 0.0;
    for (int32_t i = 0; i < n_vocab; ++i)
        if (finite(logits[i])) sum += std::exp(static_cast<double>(logits[i] - m));
    double e = 0.0;
    if (no_speech_id >= 0 && no_speech_id < n_vocab && finite(logits[no_speech_id]))
        e = std::exp(static_cast<double>(logits[no_speech_id] - m));
    return sum > 0.0 ? static_cast<float>(e / sum) : 0.0f;
}

// Measures repetition on the token ids themselves, not on their text: the more the ids repeat, the
// higher the ratio. Very short lists can fall below 1 because zlib adds its own header and
// checksum.
float compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab) {
    if (tokens.empty()) return 0.0f;
    // Bytes per id: for 50000 entries log2 is 15.6, an eighth of it 1.95, so k = 2. An int32_t
    // size gives at most 4, which keeps the shifts below 32 bits.
    const int k = n_vocab < 2 ? 1 : static_cast<int>(std::floor(std::log2(static_cast<double>(n_vocab)) * 0.125)) + 1;
    std::vector<unsigned char> bytes;
    bytes.reserve(tokens.size() * static_cast<size_t>(k));
    for (int32_t t : tokens) {
        const uint32_t u = static_cast<uint32_t>(t);
        for (int b = 0; b < k; ++b) bytes.push_back(static_cast<unsigned char>((u >> (8 * b)) & 0xFFu));
    }
    // len goes in as the buffer's capacity and comes back as the compressed size; compressBound
    // covers the worst case.
    uLongf len = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<unsigned char> out(len);
    if (compress2(out.data(), &len, bytes.data(), static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
        len == 0)
        return 0.0f;
    return static_cast<float>(bytes.size()) / static_cast<float>(len);
}

// Stamps and ids above kLastTextToken are dropped before decoding. `to` may lie past the end of
// the list.
std::string segment_text(const std::vector<int32_t>& tokens, size_t from, size_t to, int32_t ts_begin, int32_t ts_end,
                         const Tokenizer& tok) {
    if (from >= to) return {};
    std::vector<int32_t> text;
    for (size_t i = from; i < to && i < tokens.size(); ++i) {
        const int32_t id = tokens[i];
        const bool ts = id >= ts_begin && id < ts_end;
        if (id >= 0 && id <= kLastTextToken && !ts) text.push_back(id);
    }
    if (text.empty()) return {};
    return blocks::trim_whitespace(tok.decode(text.data(), static_cast<int32_t>(text.size())));
}

// Cuts the window wherever two stamps stand side by side. With ts_begin 100, [100, 5, 110, 110, 6,
// 120] gives [100, 5, 110] at 0 to 200 ms and [110, 6, 120] at 200 to 400 ms, both plus offset_ms.
void split_segments(SegmentSplit& out, const std::vector<int32_t>& tokens, const Tokenizer& tok, int64_t offset_ms,
                    int32_t seek_num_frames, bool make_segments, int32_t ts_begin, int32_t ts_end) {
    out = SegmentSplit{};
    out.seek_advance = seek_num_frames;
    const size_t n = tokens.size();
    if (n == 0) return;
    auto is_ts = [&](int32_t t) { return t >= ts_begin && t < ts_end; };
    auto add_segment = [&](int64_t t0, int64_t t1, std::string text) {
        if (!make_segments || text.empty()) return;
        SegmentRecord r;
        r.text = std::move(text);
        r.t0_ms = t0;
        r.t1_ms = t1;
        out.segments.push_back(std::move(r));
    };

    // Each entry is the index of a pair's second stamp, which is where the next slice begins.
    std::vector<size_t> pairs;
    for (size_t i = 1; i < n; ++i)
        if (is_ts(tokens[i - 1]) && is_ts(tokens[i])) pairs.push_back(i);
    const bool single_ending = n >= 2 && !is_ts(tokens[n - 2]) && is_ts(tokens[n - 1]);

    if (!pairs.empty()) {
        std::vector<size_t> bounds = pairs;
        if (single_ending) {
            bounds.push_back(n);
        } else {
            // Without a single closing stamp, the last slice takes in both stamps of the last
            // pair, so its end time is read two places back instead of one. Tokens after that pair
            // are left out.
            bounds.back() += 1;
        }
        size_t last = 0;
        for (size_t k = 0; k < bounds.size(); ++k) {
            const size_t b = bounds[k];
            if (last < b) {
                const bool final_closing = k + 1 == bounds.size() && !single_ending;
                const ptrdiff_t e = static_cast<ptrdiff_t>(b) - (final_closing ? 2 : 1);
                if (is_ts(tokens[last]) && e >= static_cast<ptrdiff_t>(last) && e < static_cast<ptrdiff_t>(n) &&
                    is_ts(tokens[e])) {
                    const int64_t start = offset_ms + static_cast<int64_t>(tokens[last] - ts_begin) * 20;
                    int64_t end = offset_ms + static_cast<int64_t>(tokens[e] - ts_begin) * 20;
                    if (tokens[e] < tokens[last]) end = start;
                    add_segment(start, end, segment_text(tokens, last, b, ts_begin, ts_end, tok));
                    out.slices.emplace_back(tokens.begin() + static_cast<ptrdiff_t>(last),
                                            tokens.begin() + static_cast<ptrdiff_t>(b));
                }
            }
            last = b;
        }
        // The next window resumes at the last closed stamp, so the tokens left out are decoded
        // again. A stamp step is 20 ms and a mel frame 10 ms, hence the 2: [100, 5, 110, 110, 6]
        // with ts_begin 100 advances 20 frames.
        if (!single_ending && last > 1 && is_ts(tokens[last - 2])) {
            out.seek_advance = (tokens[last - 2] - ts_begin) * 2;
        }
        return;
    }
    // With no pair, the whole window is one segment and the full advance stands. Its length
    // defaults to the window's, 3000 frames being 1500 steps or 30 s, unless a stamp other than
    // ts_begin gives an end; ts_begin itself would make it zero long.
    int32_t d = seek_num_frames / 2;
    for (size_t i = n; i-- > 0;) {
        if (is_ts(tokens[i]) && tokens[i] != ts_begin) {
            d = tokens[i] - ts_begin;
            break;
        }
    }
    add_segment(offset_ms, offset_ms + static_cast<int64_t>(d) * 20, segment_text(tokens, 0, n, ts_begin, ts_end, tok));
    out.slices.push_back(tokens);
}

// Text ids are decoded in runs, not one by one, since a character's bytes may be spread over
// several tokens. Flushing before each stamp keeps the order; id ts_begin + 75 prints as <|1.50|>.
void render_raw_text(std::string& out, const Tokenizer& tok, const std::vector<int32_t>& tokens, int32_t ts_begin) {
    out.clear();
    std::vector<int32_t> buf;
    auto flush = [&] {
        if (buf.empty()) return;
        out += tok.decode(buf.data(), static_cast<int32_t>(buf.size()));
        buf.clear();
    };
    char stamp[24];
    for (int32_t id : tokens) {
        if (id < ts_begin) {
            buf.push_back(id);
            continue;
        }
        flush();
        std::snprintf(stamp, sizeof(stamp), "<|%.2f|>", (id - ts_begin) * 0.02);
        out += stamp;
    }
    flush();
}

}  // namespace transcribe::whisper
