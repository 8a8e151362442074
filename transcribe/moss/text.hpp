// The MOSS transcript: speaker tags ("[S2]") and time markers ("[1.25]")
// between the words, turned into speaker-labelled segments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/session.hpp"
#include "transcribe.h"

namespace transcribe::moss {

struct SpeakerTurn {
  int64_t t0_ms = -1;  // -1 while unset
  int64_t t1_ms = -1;
  int32_t speaker = 0;
  std::string text;
};

struct TranscriptParse {
  std::string preamble;  // text before the first speaker tag
  SpeakerTurn turn;
  bool in_turn = false;
  std::vector<SpeakerTurn> turns;
};

// "[<digits>]" or "[<digits>.<digits>]" at i: its milliseconds and the index after it.
bool parse_time_marker(const std::string& text, size_t i, int64_t& ms, size_t& end);
void flush_speaker_turn(TranscriptParse& p, int64_t t1_ms);
// True when a speaker turn was found; the outputs are untouched otherwise.
bool parse_transcript(const std::string& text, int64_t audio_ms, std::vector<SegmentRecord>& segments,
                      std::vector<SpeakerSegmentRecord>& speakers, std::string& full_text);
// Speakers only when diarization was asked for; times only when timestamps were.
void apply_output_options(const transcribe_run_params* params, std::vector<SegmentRecord>& segments,
                          std::vector<SpeakerSegmentRecord>& speakers);
uint32_t returned_timestamp_kind(const transcribe_run_params* params);

// Segments, speakers, full text and timestamp kind of one decoded answer.
struct TranscriptResult {
  std::vector<SegmentRecord> segments;
  std::vector<SpeakerSegmentRecord> speakers;
  std::string full_text;
  uint32_t timestamp_kind = 0;
};
TranscriptResult make_transcript(const std::string& decoded, int64_t audio_ms, const transcribe_run_params* params);
void store_result(transcribe_session* s, const transcribe_run_params* params, const std::string& decoded,
                  int64_t audio_ms);

}  // namespace transcribe::moss
