// MOSS transcripts into segments and speaker turns, and the prompt's audio span.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "moss/prompt.hpp"
#include "moss/text.hpp"

namespace transcribe::moss::test {
namespace {

// Checks the text side of MOSS without a model: how a raw transcript becomes segments and speaker
// turns, and how the prompt lays out its audio placeholders. Transcript tests feed marker text, an
// audio length and run parameters to make_transcript and compare the result with lists of Seg.
// Prompt tests use small made-up token ids, so that the expected sequences can be worked out by
// hand.
struct Seg {
  std::string text;
  int64_t t0, t1;
  uint32_t speaker;
};

transcribe_run_params params(uint32_t diarize, uint32_t granularity) {
  transcribe_run_params p{};
  p.diarize = diarize;
  p.timestamps = granularity;
  return p;
}

void expect_segments(const TranscriptResult& r, const std::vector<Seg>& want) {
  // Fatal on purpose: the loop indexes r.segments by the length of want and would read past the
  // end of a shorter result.
  ASSERT_EQ(r.segments.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.segments[i].text, want[i].text) << i;
    EXPECT_EQ(r.segments[i].t0_ms, want[i].t0) << i;
    EXPECT_EQ(r.segments[i].t1_ms, want[i].t1) << i;
    EXPECT_EQ(r.segments[i].speaker, want[i].speaker) << i;
  }
}

TEST(MossText, TimeMarkers) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ms;
  };
  // Times round to the nearest millisecond: 3.14159 s is 3142 and 1.2344 s is 1234. A point needs
  // a digit after it, the bracket must close, and a number too large for 64 bits is refused rather
  // than wrapped.
  for (const Case& c : std::vector<Case>{{"[3.14159]", true, 3142},
                                         {"[7]", true, 7000},
                                         {"[0.5]", true, 500},
                                         {"[0.25]", true, 250},
                                         {"[1.2344]", true, 1234},
                                         {"[7.]", false, 0},
                                         {"[7", false, 0},
                                         {"[7a]", false, 0},
                                         {"[]", false, 0},
                                         {"[99999999999999999999]", false, 0}}) {
    int64_t ms = -1;
    size_t end = 0;
    EXPECT_EQ(parse_time_marker(c.text, 0, ms, end), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
      // end stands one past the closing bracket, where the caller goes on reading.
      EXPECT_EQ(end, std::string(c.text).size()) << c.text;
    }
  }
}

TEST(MossText, TurnsWithDiarizationAndTimes) {
  const transcribe_run_params on = params(2, 1);
  const TranscriptResult r = make_transcript("[0.00][S1]Hello.[2.50][S2]Hi there.[4.10]", 5000, &on);
  // The last turn ends at its own marker, 4100 ms, and not at the audio length of 5000.
  expect_segments(r, {{"Hello.", 0, 2500, 1}, {"Hi there.", 2500, 4100, 2}});
  ASSERT_EQ(r.speakers.size(), 2u);
  EXPECT_EQ(r.speakers[1].t0_ms, 2500);
  EXPECT_EQ(r.speakers[1].t1_ms, 4100);
  EXPECT_EQ(r.speakers[1].speaker, 2);
  EXPECT_TRUE(std::isnan(r.speakers[0].confidence));
  EXPECT_EQ(r.full_text, "Hello. Hi there.");
  EXPECT_EQ(r.timestamp_kind, 2u);
}

TEST(MossText, OutputOptions) {
  const std::string text = "[0.00][S1]Hello.[2.50][S2]Hi there.[4.10]";
  const transcribe_run_params off = params(0, 1);
  TranscriptResult r = make_transcript(text, 5000, &off);
  // Without diarization the tags still split the text; only the speaker numbers and the speaker
  // list are dropped.
  expect_segments(r, {{"Hello.", 0, 2500, 0}, {"Hi there.", 2500, 4100, 0}});
  EXPECT_TRUE(r.speakers.empty());

  const transcribe_run_params no_times = params(2, 0);
  r = make_transcript(text, 5000, &no_times);
  expect_segments(r, {{"Hello.", 0, 0, 1}, {"Hi there.", 0, 0, 2}});
  ASSERT_EQ(r.speakers.size(), 2u);
  // Turning timestamps off zeroes the times of the speaker turns too, not just those of the
  // segments.
  EXPECT_EQ(r.speakers[0].t1_ms, 0);
  EXPECT_EQ(r.timestamp_kind, 0u);

  r = make_transcript(text, 5000, nullptr);
  expect_segments(r, {{"Hello.", 0, 0, 0}, {"Hi there.", 0, 0, 0}});
  EXPECT_TRUE(r.speakers.empty());
}

TEST(MossText, TurnShapes) {
  const transcribe_run_params on = params(2, 1);
  struct Case {
    const char* text;
    int64_t audio_ms;
    std::vector<Seg> want;
    const char* full;
  };
  // With no markers the first turn has zero length and the last runs to the end of the audio.
  // Separate end and start markers leave a gap, 1200 to 1500 ms. Text before the first tag gets
  // speaker 0. A blank turn stays as an empty segment but adds no space to the full text. [5] in
  // mid-sentence and [S0] stay as text. An end before its start, 1000 against 2000, is raised to
  // the start, even past the audio length.
  const std::vector<Case> cases = {
      {"[S1]Hello[S2]World", 3000, {{"Hello", 0, 0, 1}, {"World", 0, 3000, 2}}, "Hello World"},
      {"[0][S1]a[1.2][1.5][S2]b", 2000, {{"a", 0, 1200, 1}, {"b", 1500, 2000, 2}}, "a b"},
      {"intro [1][S3]  x ", 4000, {{"intro", 0, 1000, 0}, {"x", 1000, 4000, 3}}, "intro x"},
      {"[S1]   [S2]y", 900, {{"", 0, 0, 1}, {"y", 0, 900, 2}}, "y"},
      {"[S1]a [5] b", 9000, {{"a [5] b", 0, 9000, 1}}, "a [5] b"},
      {"[S1]a[S0]b", 100, {{"a[S0]b", 0, 100, 1}}, "a[S0]b"},
      {"[2][S1]a[1]", 100, {{"a", 2000, 2000, 1}}, "a"},
  };
  for (const Case& c : cases) {
    const TranscriptResult r = make_transcript(c.text, c.audio_ms, &on);
    SCOPED_TRACE(c.text);
    expect_segments(r, c.want);
    EXPECT_EQ(r.full_text, c.full);
  }
}

TEST(MossText, NoSpeakerTagIsOneUntrimmedSegment) {
  const transcribe_run_params off = params(0, 0);
  const TranscriptResult r = make_transcript(" plain [S0] text ", 999, &off);
  // The single segment spans the whole audio although no timestamps were asked for, and the kind
  // still reports 0.
  expect_segments(r, {{" plain [S0] text ", 0, 999, 0}});
  EXPECT_EQ(r.full_text, " plain [S0] text ");
  EXPECT_EQ(r.timestamp_kind, 0u);
}

MossHParams span_hp(float rate, int32_t every) {
  MossHParams hp;
  hp.audio_token_id = 99;
  hp.audio_tokens_per_second = rate;
  hp.time_marker_every_seconds = every;
  // Digit d gets id 10 + d, clear of the prompt ids and of the audio id 99, so describe can turn
  // it back by subtracting 10.
  for (int32_t d = 0; d < 10; ++d) hp.digit_ids.push_back(10 + d);
  hp.prompt_prefix = {1, 2, 3, 4};
  hp.prompt_suffix = {5, 6};
  return hp;
}

// The span as runs: "A<n>" placeholders, digits as themselves.
std::string describe(const std::vector<int32_t>& ids) {
  std::string out;
  size_t i = 0;
  while (i < ids.size()) {
    if (ids[i] == 99) {
      size_t j = i;
      while (j < ids.size() && ids[j] == 99) ++j;
      out += "A" + std::to_string(j - i) + " ";
      i = j;
    } else {
      out += std::to_string(ids[i] - 10) + " ";
      ++i;
    }
  }
  return out;
}

TEST(MossPrompt, AudioSpanTable) {
  struct Case {
    float rate;
    int32_t every;
    bool markers;
    int32_t T_enc;
    const char* want;
  };
  // A marker follows every rate * every audio tokens: 12.5 * 30 = 375, so 374 tokens get none and
  // 375 end with "3 0". With 10 seconds the step is 125, and 260 splits into 125, 125 and 10.
  const std::vector<Case> cases = {
      {12.5f, 30, true, 375, "A375 3 0 "},      {12.5f, 30, true, 388, "A375 3 0 A13 "},
      {12.5f, 30, true, 374, "A374 "},          {12.5f, 30, false, 388, "A388 "},
      {12.5f, 10, true, 260, "A125 1 0 A125 2 0 A10 "},
      {1.0f, 100, true, 100, "A100 1 0 0 "},    {12.5f, 30, true, 0, ""},
  };
  for (const Case& c : cases) {
    MossHParams hp = span_hp(c.rate, c.every);
    hp.enable_time_marker = c.markers;
    std::vector<int32_t> ids, positions;
    build_audio_span(hp, c.T_enc, ids, positions);
    EXPECT_EQ(describe(ids), c.want) << c.T_enc;
    // Positions list the audio placeholders alone; marker digits are not counted.
    EXPECT_EQ(positions.size(), static_cast<size_t>(c.T_enc));
  }
}

TEST(MossPrompt, PromptAndInjection) {
  const MossHParams hp = span_hp(1.0f, 2);
  std::vector<int32_t> prompt, positions;
  build_prompt(hp, 3, prompt, positions);
  // One token per second and a marker every 2 seconds: two placeholders, the digit 2 as id 12,
  // then the third placeholder. After the prefix of 4 these stand at 4, 5 and 7.
  EXPECT_EQ(prompt, (std::vector<int32_t>{1, 2, 3, 4, 99, 99, 12, 99, 5, 6}));
  EXPECT_EQ(positions, (std::vector<int32_t>{4, 5, 7}));
  std::vector<float> dense, keep;
  build_audio_injection(2, 10, {1, 2, 3, 4, 5, 6}, positions, dense, keep);
  EXPECT_EQ(keep, (std::vector<float>{1, 1, 1, 1, 0, 0, 1, 0, 1, 1}));
  // With rows 2 wide, the third audio row (5, 6) lands at position 7, so at index 14. Index 12
  // belongs to the marker at position 6 and stays zero.
  EXPECT_EQ(dense[14], 5.0f);
  EXPECT_EQ(dense[15], 6.0f);
  EXPECT_EQ(dense[12], 0.0f);
}

TEST(MossPrompt, AudioTokenCount) {
  MossHParams hp;
  hp.hop_length = 160;
  hp.audio_merge_size = 2;
  EXPECT_EQ(audio_token_count(0, hp), 0);
  EXPECT_EQ(audio_token_count(1, hp), 1);
  // One token covers 640 samples and a started token counts in full, so 641 samples need two.
  EXPECT_EQ(audio_token_count(640, hp), 1);
  EXPECT_EQ(audio_token_count(641, hp), 2);
}

}  // namespace
}  // namespace transcribe::moss::test
