/*
 * Turns the decoder's raw answer into timed, speaker-labelled segments and puts them into the
 * session. A single left-to-right scan splits the text at speaker tags, using the time markers
 * next to them as turn boundaries; two further passes fill in the times the text did not give. The
 * caller's options then blank speakers or times that were not requested. An answer without any
 * speaker tag becomes one segment over the whole audio.
 */
#include "moss/text.hpp"

#include <cmath>
#include <limits>

#include "blocks/text.hpp"

namespace transcribe::moss {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "[S<n>]" at j with 1 ≤ n ≤ 2147483647: its number and the index after it.
bool parse_speaker_tag(const std::string& t, size_t j, int32_t& speaker, size_t& end) {
  // Also covers j at the end of the text, which happens when a time marker comes last. The outputs
  // are written on success alone.
  if (j + 2 >= t.size() || t[j] != '[' || t[j + 1] != 'S') return false;
  size_t k = j + 2;
  int64_t v = 0;
  while (k < t.size() && is_digit(t[k])) {
    v = v * 10 + (t[k] - '0');
    // Checked after every digit, so v stays far within 64 bits however long the digit run is.
    if (v > std::numeric_limits<int32_t>::max()) return false;
    ++k;
  }
  // Refuses "[S]", an unclosed tag and "[S0]"; 0 is the value segments carry when they have no
  // speaker.
  if (k == j + 2 || k >= t.size() || t[k] != ']' || v < 1) return false;
  speaker = static_cast<int32_t>(v);
  end = k + 1;
  return true;
}

void start_turn(TranscriptParse& p, int64_t t0, int32_t speaker) {
  // Overwrites the turn in progress, so callers flush an open one first. The end stays -1 until a
  // marker or the later passes supply it.
  p.turn = SpeakerTurn{t0, -1, speaker, {}};
  p.in_turn = true;
}

}  // namespace

bool parse_time_marker(const std::string& t, size_t i, int64_t& ms, size_t& end) {
  if (i >= t.size() || t[i] != '[') return false;
  size_t k = i + 1;
  // One second below the limit, so that seconds * 1000 plus a fraction rounded up to 1000 still
  // fits in 64 bits.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000 - 1;
  int64_t seconds = 0;
  const size_t digits_at = k;
  while (k < t.size() && is_digit(t[k])) {
    if (seconds > (kMaxSeconds - (t[k] - '0')) / 10) return false;
    seconds = seconds * 10 + (t[k] - '0');
    ++k;
  }
  if (k == digits_at || k >= t.size()) return false;
  int64_t frac = 0, round_up = 0;
  if (t[k] == '.') {
    ++k;
    int n = 0;
    while (k < t.size() && is_digit(t[k])) {
      // Three digits are kept and the fourth rounds; later ones are skipped. "[1.2345]" gives 234
      // + 1, so 1235 ms, and "[0.9996]" carries over to 1000 ms.
      if (n < 3) frac = frac * 10 + (t[k] - '0');
      if (n == 3 && t[k] >= '5') round_up = 1;  // the fourth digit rounds
      if (n < 4) ++n;
      ++k;
    }
    if (n == 0) return false;
    // Short fractions are scaled to milliseconds: "[1.5]" reads 5, which becomes 500.
    for (int d = n; d < 3; ++d) frac *= 10;
    frac += round_up;
    if (k >= t.size()) return false;
  }
  if (t[k] != ']') return false;
  ms = seconds * 1000 + frac;
  end = k + 1;
  return true;
}

void flush_speaker_turn(TranscriptParse& p, int64_t t1_ms) {
  p.turn.t1_ms = t1_ms;
  p.turns.push_back(std::move(p.turn));
  p.turn = SpeakerTurn{};
  p.in_turn = false;
}

bool parse_transcript(const std::string& t, int64_t audio_ms, std::vector<SegmentRecord>& segments,
                      std::vector<SpeakerSegmentRecord>& speakers, std::string& full_text) {
  TranscriptParse p;
  // Text belongs to the open turn, or to the preamble as long as no tag has been seen.
  auto append = [&p](const std::string& s) { (p.in_turn ? p.turn.text : p.preamble) += s; };
  size_t i = 0;
  while (i < t.size()) {
    int64_t a = 0, b = 0;
    size_t e = 0, e2 = 0, after = 0;
    int32_t speaker = 0;
    if (t[i] != '[') {
      append(std::string(1, t[i]));
      ++i;
    } else if (!parse_time_marker(t, i, a, e)) {
      if (parse_speaker_tag(t, i, speaker, after)) {
        // A tag without a time leaves both the old turn's end and the new turn's start at -1 for
        // the passes below.
        if (p.in_turn) flush_speaker_turn(p, -1);
        start_turn(p, -1, speaker);
        i = after;
      } else {
        // A bracket that opens neither form is ordinary text, so "[laugh]" survives unchanged.
        append("[");
        ++i;
      }
    } else if (parse_speaker_tag(t, e, speaker, after)) {
      if (p.in_turn) flush_speaker_turn(p, a);
      start_turn(p, a, speaker);
      i = after;
    } else if (parse_time_marker(t, e, b, e2) && parse_speaker_tag(t, e2, speaker, after)) {
      // In "[3.1][3.5][S2]" the first time ends the open turn and the second starts the next. With
      // no turn open the first marker is kept as preamble text, and the second is read again
      // together with its tag.
      if (p.in_turn) {
        flush_speaker_turn(p, a);
        start_turn(p, b, speaker);
        i = after;
      } else {
        append(t.substr(i, e - i));
        i = e;
      }
    } else {
      // A marker without a tag closes the turn if it ends the text; anywhere else it was spoken or
      // stray text and is kept.
      if (e == t.size() && p.in_turn)
        flush_speaker_turn(p, a);
      else
        append(t.substr(i, e - i));
      i = e;
    }
  }
  if (p.in_turn) flush_speaker_turn(p, -1);
  if (p.turns.empty()) return false;

  std::vector<SpeakerTurn>& turns = p.turns;
  // Starts are settled front to back first, because the ends are then derived from them back to
  // front. "[S1]a[S2]b" over 3000 ms gives 0 to 0 and 0 to 3000.
  if (turns[0].t0_ms < 0) turns[0].t0_ms = 0;
  for (size_t k = 1; k < turns.size(); ++k) {
    if (turns[k].t0_ms < 0) turns[k].t0_ms = turns[k - 1].t1_ms >= 0 ? turns[k - 1].t1_ms : turns[k - 1].t0_ms;
    if (turns[k].t0_ms < 0) turns[k].t0_ms = 0;
  }
  for (size_t k = turns.size(); k-- > 0;) {
    if (turns[k].t1_ms < 0) turns[k].t1_ms = k + 1 == turns.size() ? audio_ms : turns[k + 1].t0_ms;
    // Markers that run backwards give a turn of zero length, not a negative one.
    if (turns[k].t1_ms < turns[k].t0_ms) turns[k].t1_ms = turns[k].t0_ms;
  }
  segments.clear();
  speakers.clear();
  full_text.clear();
  const std::string preamble = blocks::trim_whitespace(p.preamble);
  if (!preamble.empty()) {
    SegmentRecord seg;
    seg.text = preamble;
    seg.t1_ms = turns[0].t0_ms;
    segments.push_back(std::move(seg));
    full_text = preamble;
  }
  for (const SpeakerTurn& turn : turns) {
    SegmentRecord seg;
    seg.text = blocks::trim_whitespace(turn.text);
    seg.t0_ms = turn.t0_ms;
    seg.t1_ms = turn.t1_ms;
    seg.speaker = static_cast<uint32_t>(turn.speaker);
    // A turn without words adds nothing to the full text but still gets its segment and speaker
    // entry.
    if (!seg.text.empty()) {
      if (!full_text.empty()) full_text += ' ';
      full_text += seg.text;
    }
    segments.push_back(std::move(seg));
    speakers.push_back({turn.t0_ms, turn.t1_ms, turn.speaker, std::numeric_limits<float>::quiet_NaN()});
  }
  return true;
}

void apply_output_options(const transcribe_run_params* params, std::vector<SegmentRecord>& segments,
                          std::vector<SpeakerSegmentRecord>& speakers) {
  // The value 2 alone keeps the speakers; null params drop both speakers and times.
  if (params == nullptr || params->diarize != 2) {
    speakers.clear();
    for (SegmentRecord& seg : segments) seg.speaker = 0;
  }
  if (params != nullptr && params->timestamps != 0) return;
  for (SegmentRecord& seg : segments) seg.t0_ms = seg.t1_ms = 0;
  for (SpeakerSegmentRecord& sp : speakers) sp.t0_ms = sp.t1_ms = 0;
}

uint32_t returned_timestamp_kind(const transcribe_run_params* params) {
  // Uses the same test as apply_output_options, so the reported kind agrees with whether the times
  // were zeroed.
  return params != nullptr && params->timestamps != 0 ? 2 : 0;
}

TranscriptResult make_transcript(const std::string& decoded, int64_t audio_ms, const transcribe_run_params* params) {
  TranscriptResult r;
  if (parse_transcript(decoded, audio_ms, r.segments, r.speakers, r.full_text)) {
    apply_output_options(params, r.segments, r.speakers);
    r.timestamp_kind = returned_timestamp_kind(params);
    return r;
  }
  // With no speaker turn the answer is passed on untrimmed, and the timestamp kind stays 0.
  r.full_text = decoded;
  SegmentRecord seg;
  seg.text = decoded;
  seg.t1_ms = audio_ms;
  r.segments.push_back(std::move(seg));
  return r;
}

void store_result(transcribe_session* s, const transcribe_run_params* params, const std::string& decoded,
                  int64_t audio_ms) {
  TranscriptResult r = make_transcript(decoded, audio_ms, params);
  // The raw text keeps its tags and markers, unlike the full text built from the parsed turns.
  s->raw_text = decoded;
  s->full_text = std::move(r.full_text);
  s->segments = std::move(r.segments);
  s->speaker_segments = std::move(r.speakers);
  s->timestamp_kind = r.timestamp_kind;
}

}  // namespace transcribe::moss
