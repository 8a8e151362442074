// Granite's prompt (instruction by variant and task, role or plain frame) and
// the result filling: plain text, word end times, or speaker turns.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "blocks/text.hpp"
#include "core/log.hpp"
#include "granite/model.hpp"

namespace transcribe::granite {

namespace {

// Builds the text prompt that goes around the audio rows and turns the model's answer back into
// result records. build_prompt picks one instruction from variant, task and options, then writes
// token ids in two halves: prefix goes before the audio and suffix after it. After decoding,
// fill_utterance_result reads the same run parameters to choose a parser for the answer, so the
// tags asked for in an instruction and the tags the parsers accept must change together. The
// parsers scan byte by byte and keep whatever is not a complete tag as ordinary text.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// Finds the language name used in the translate instruction, or null when the code is not listed.
// Keys are lower case and compared whole, so the caller must lower its input first: "ZH-CN"
// matches only once it has become "zh-cn", which gives Mandarin.
const char* target_name(const std::string& lower) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"de", "German"},       {"ger", "German"},      {"deu", "German"},       {"german", "German"},
      {"fr", "French"},       {"fra", "French"},      {"fre", "French"},       {"french", "French"},
      {"es", "Spanish"},      {"spa", "Spanish"},     {"spanish", "Spanish"},  {"pt", "Portuguese"},
      {"por", "Portuguese"},  {"portuguese", "Portuguese"}, {"ja", "Japanese"}, {"jpn", "Japanese"},
      {"japanese", "Japanese"}, {"it", "Italian"},    {"ita", "Italian"},      {"italian", "Italian"},
      {"zh", "Mandarin"},     {"zh-cn", "Mandarin"},  {"cmn", "Mandarin"},     {"mandarin", "Mandarin"},
      {"chinese", "Mandarin"}, {"en", "English"},     {"eng", "English"},      {"english", "English"},
  };
  for (const auto& [code, name] : kTable)
    if (lower == code) return name;
  return nullptr;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "[T:" blanks digits blanks "]" at `at`: the value and the end, or false.
bool word_marker(const std::string& s, size_t at, int64_t& value, size_t& end) {
  // Near the end of the text compare sees fewer than three characters and simply reports a
  // mismatch, so no length check is needed as long as `at` is within the string.
  if (s.compare(at, 3, "[T:") != 0) return false;
  size_t i = at + 3;
  while (i < s.size() && blank(s[i])) ++i;
  const size_t digits = i;
  int64_t v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0) {
    // A runaway number saturates instead of overflowing.
    v = std::min<int64_t>(v * 10 + (s[i] - '0'), std::numeric_limits<int32_t>::max());
    ++i;
  }
  if (i == digits) return false;
  while (i < s.size() && blank(s[i])) ++i;
  if (i >= s.size() || s[i] != ']') return false;
  // The outputs are written only after the closing bracket was seen, so a failed match such as
  // "[T:45" leaves the caller's values alone and the characters stay in the text.
  value = v;
  end = i + 1;
  return true;
}

// "[Speaker " digits "]" (":")? (" ")? at `at`.
bool speaker_tag(const std::string& s, size_t at, int32_t& speaker, size_t& end) {
  if (s.compare(at, 9, "[Speaker ") != 0) return false;
  size_t i = at + 9;
  const size_t digits = i;
  int64_t v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) != 0) {
    // The cap lies far above the int32 range on purpose: an oversized number stays too large and
    // is refused below, where word_marker would clamp it. The cap times ten still fits in 64 bits.
    v = std::min<int64_t>(v * 10 + (s[i] - '0'), int64_t{1} << 40);
    ++i;
  }
  // Speaker numbers start at 1, because parse_speaker_turns uses 0 for text that stands before the
  // first tag.
  if (i == digits || v < 1 || v > std::numeric_limits<int32_t>::max() || i >= s.size() || s[i] != ']') return false;
  ++i;
  if (i < s.size() && s[i] == ':') ++i;
  if (i < s.size() && s[i] == ' ') ++i;
  speaker = static_cast<int32_t>(v);
  end = i;
  return true;
}

}  // namespace

// Appends to both vectors without clearing them, so callers pass them empty. The length of prefix
// later tells the decoder where the audio rows begin. On an error either vector may be partly
// filled and must not be used.
transcribe_status build_prompt(const GraniteModel& m, const transcribe_run_params* params, std::vector<int32_t>& prefix,
                               std::vector<int32_t>& suffix) {
  const std::string& variant = m.hparams.variant;
  std::string instruction = variant == "granite-speech-4.1-2b" ? "transcribe the speech with proper punctuation and capitalization."
                            : variant == "granite-speech-4.1-2b-plus" ? " can you transcribe the speech into a written format?"
                                                                      : "can you transcribe the speech into a written format?";
  // Without parameters, or with a task other than 0 and 1, the variant's default instruction stays
  // in place.
  if (params != nullptr && params->task == 0) {
    const bool diarize = diarize_requested(&m, params);
    // One instruction can ask for word tags or for speaker tags, not both, so the combination is
    // refused here before it reaches the parsers.
    if (params->timestamps == 3 && diarize) {
      log_printf(kErr, "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (params->timestamps == 3)
      instruction = " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
                    "centiseconds, e.g. hello [T:45] world [T:82]";
    else if (diarize)
      instruction = " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker "
                    "2]: tags before speaker turns.";
  } else if (params != nullptr && params->task == 1) {
    if (params->target_language == nullptr || params->target_language[0] == '\0') {
      log_printf(kErr, "granite: translate task requires --target-language");
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    std::string lower = params->target_language;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of non-ASCII input can have.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* name = target_name(lower);
    if (name == nullptr) {
      log_printf(kErr, "granite: target_language '%s' is not advertised", params->target_language);
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    instruction = std::string("can you translate the speech into ") + name + "?";
  }
  const Tokenizer& tok = m.tokenizer_;
  const int32_t sor = m.piece_ids[kStartOfRole], eor = m.piece_ids[kEndOfRole], eot = m.piece_ids[kEndOfText];
  std::vector<int32_t> ids;
  // Encodes one piece into the shared scratch `ids` and appends it; `out` stays unchanged if
  // encoding fails. Each call is encoded on its own, so no token spans two pieces.
  auto append = [&](std::vector<int32_t>& out, const std::string& text) {
    const transcribe_status st = tok.encode(text, ids);
    if (st == TRANSCRIBE_STATUS_OK) out.insert(out.end(), ids.begin(), ids.end());
    return st;
  };
  // The role frame needs both the template's marker and the ids of the role tokens; otherwise the
  // plain USER/ASSISTANT frame is used. 17 is the length of the marker searched for.
  const bool roles = m.chat_template.size() >= 17 && m.chat_template.find("<|start_of_role|>") != std::string::npos &&
                     sor >= 0 && eor >= 0;
  if (roles) {
    const char* system = variant == "granite-speech-4.1-2b-plus"
                             ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, "
                               "developed by IBM. You are a helpful AI assistant"
                             : "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    // Role markers are pushed as ids, not encoded as text. The prefix ends just after the opened
    // user role, so the audio and then the instruction both fall inside the user turn.
    prefix.push_back(sor);
    if ((st = append(prefix, "system")) != TRANSCRIBE_STATUS_OK) return st;
    prefix.push_back(eor);
    if ((st = append(prefix, system)) != TRANSCRIBE_STATUS_OK) return st;
    prefix.push_back(eot);
    if ((st = append(prefix, "\n")) != TRANSCRIBE_STATUS_OK) return st;
    prefix.push_back(sor);
    if ((st = append(prefix, "user")) != TRANSCRIBE_STATUS_OK) return st;
    prefix.push_back(eor);
    if ((st = append(suffix, instruction)) != TRANSCRIBE_STATUS_OK) return st;
    suffix.push_back(eot);
    if ((st = append(suffix, "\n")) != TRANSCRIBE_STATUS_OK) return st;
    // The assistant role is opened but left without an end marker, so generation continues as the
    // assistant's answer.
    suffix.push_back(sor);
    if ((st = append(suffix, "assistant")) != TRANSCRIBE_STATUS_OK) return st;
    suffix.push_back(eor);
    return TRANSCRIBE_STATUS_OK;
  }
  if (transcribe_status st = append(prefix, "USER: "); st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "granite: tokenize(prefix) failed");
    return st;
  }
  if (transcribe_status st = append(suffix, instruction + "\n ASSISTANT:"); st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "granite: tokenize(suffix) failed");
    return st;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Each marker closes the text collected since the previous one, and that marker's time is also the
// start of the next word. For "hello [T:45] world [T:82]" this gives hello 0 to 450 ms and world
// 450 to 820 ms. Text between two markers becomes one record even if it contains spaces.
std::string parse_word_timestamps(const std::string& text, int64_t audio_ms, std::vector<WordRecord>& words,
                                  std::vector<SegmentRecord>& segments) {
  std::string piece;
  int64_t previous = -1, wraps = 0, prev_ms = 0;
  auto add = [&](int64_t end) {
    const std::string t = blocks::trim_whitespace(piece);
    // A lone "_" yields no word, but its marker still moves the start time: in "hello [T:45] _
    // [T:60] world [T:82]" world starts at 600 ms, not 450.
    if (!t.empty() && t != "_") {
      WordRecord w;
      w.text = t;
      w.t0_ms = prev_ms;
      w.t1_ms = end;
      words.push_back(std::move(w));
    }
    piece.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    int64_t v = 0;
    size_t end = 0;
    if (word_marker(text, i, v, end)) {
      // Marker values are taken to restart after 1000 centiseconds, so a drop means another ten
      // seconds have passed: 990 followed by 5 becomes (1000 + 5) * 10 = 10050 ms. Equal values do
      // not count as a restart.
      if (previous >= 0 && v < previous) ++wraps;
      const int64_t ms = (wraps * 1000 + v) * 10;
      add(ms);
      prev_ms = ms;
      previous = v;
      i = end;
      continue;
    }
    piece += text[i++];
  }
  // Text after the last marker runs to the end of the audio, but never ends before it starts. An
  // answer without markers thus becomes a single word over the whole clip.
  add(std::max(prev_ms, audio_ms));
  std::string joined;
  for (const WordRecord& w : words) joined += (joined.empty() ? "" : " ") + w.text;
  if (!words.empty()) {
    SegmentRecord seg;
    seg.text = joined;
    seg.t0_ms = words.front().t0_ms;
    seg.t1_ms = words.back().t1_ms;
    seg.n_words = static_cast<int32_t>(words.size());
    segments.push_back(std::move(seg));
  }
  return joined;
}

bool parse_speaker_turns(const std::string& text, std::vector<SegmentRecord>& segments,
                         std::vector<SpeakerSegmentRecord>& speakers, std::string& full_text) {
  // The first entry collects text that precedes any tag, so turns.back() is valid from the start.
  std::vector<std::pair<int32_t, std::string>> turns{{0, {}}};
  bool tagged = false;
  for (size_t i = 0; i < text.size();) {
    int32_t n = 0;
    size_t end = 0;
    if (speaker_tag(text, i, n, end)) {
      turns.push_back({n, {}});
      tagged = true;
      i = end;
      continue;
    }
    turns.back().second += text[i++];
  }
  // Without a tag the outputs are still untouched, which lets the caller fall back to plain text.
  if (!tagged) return false;
  segments.clear();
  speakers.clear();
  full_text.clear();
  for (const auto& [n, raw] : turns) {
    const std::string t = blocks::trim_whitespace(raw);
    // Only an empty untagged lead is dropped. A tagged turn without text keeps its segment and
    // speaker record.
    if (n == 0 && t.empty()) continue;
    if (!full_text.empty() && !t.empty()) full_text += ' ';
    full_text += t;
    SegmentRecord seg;
    seg.text = t;
    seg.speaker = static_cast<uint32_t>(n);
    segments.push_back(std::move(seg));
    // The answer carries no times for turns, so both times are zero and the last value is NaN
    // rather than an invented number.
    if (n >= 1) speakers.push_back({0, 0, n, std::numeric_limits<float>::quiet_NaN()});
  }
  return true;
}

void fill_utterance_result(const GraniteModel& m, const transcribe_run_params* params, const std::string& text,
                           int64_t audio_ms, UtteranceResult& r) {
  r.raw_text = text;
  r.has_result = true;
  if (params != nullptr && params->timestamps == 3) {
    r.full_text = parse_word_timestamps(text, audio_ms, r.words, r.segments);
    // Words are empty only if the answer was blank or a lone "_". No segment was added in that
    // case, so the code below can still add its own.
    if (!r.words.empty()) {
      r.timestamp_kind = 3;
      return;
    }
  }
  r.timestamp_kind = 0;
  if (diarize_requested(&m, params) && parse_speaker_turns(text, r.segments, r.speaker_segments, r.full_text)) return;
  r.full_text = text;
  SegmentRecord seg;
  seg.text = text;
  seg.t1_ms = audio_ms;
  r.segments.push_back(std::move(seg));
}

}  // namespace transcribe::granite
