// Copying results, batch results and timings out to the caller.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/log.hpp"
#include "core/model.hpp"
#include "core/session.hpp"

namespace transcribe {
namespace {

// Stands in for absent text, so the text accessors never return null.
const char kEmptyText[] = "";

// One result, either the session's last run or one utterance of a batch.
struct ResultView {
  // These pointers borrow from the session or from one of its utterances and hold only until that
  // result changes. Null means there is no result; text_of, count and element turn it into an
  // empty string, 0 and null.
  const std::vector<TokenRecord>* tokens = nullptr;
  const std::vector<WordRecord>* words = nullptr;
  const std::vector<SegmentRecord>* segments = nullptr;
  const std::vector<SpeakerSegmentRecord>* speaker_segments = nullptr;
  const std::string* full_text = nullptr;
  const std::string* raw_text = nullptr;
  const std::string* language = nullptr;
  uint32_t timestamp_kind = 0;
  bool has_result = false;
};

template <class R>
ResultView view_of(const R& r) {
  // A session and an UtteranceResult both fit because they use the same member names. The values
  // are positional and must follow the field order of ResultView.
  return ResultView{&r.tokens,    &r.words,    &r.segments, &r.speaker_segments, &r.full_text,
                    &r.raw_text, &r.language, r.timestamp_kind, r.has_result};
}

// The single-run result, present only when the session holds one.
ResultView single(const transcribe_session* s) {
  // The empty view stands for both a null session and one without a result, so the accessors need
  // no check of their own.
  if (!s || !s->has_result) return {};
  return view_of(*s);
}

// Utterance i of the last batch; without batch results index 0 is the last single run.
ResultView batch(const transcribe_session* s, int32_t i) {
  if (!s || i < 0) return {};
  // With three batch results, index 2 gives the third and index 3 an empty view. The last single
  // run is used only when the batch list is empty.
  if (!s->batch_results.empty()) {
    if (static_cast<size_t>(i) >= s->batch_results.size()) return {};
    const UtteranceResult& r = s->batch_results[static_cast<size_t>(i)];
    // An utterance without a result reads just like an index out of range; transcribe_batch_status
    // tells them apart.
    return r.has_result ? view_of(r) : ResultView{};
  }
  return i == 0 ? single(s) : ResultView{};
}

const char* text_of(const std::string* s) { return s ? s->c_str() : kEmptyText; }

template <class T>
int32_t count(const std::vector<T>* list) {
  return list ? static_cast<int32_t>(list->size()) : 0;
}

template <class T>
const T* element(const std::vector<T>* list, int32_t j) {
  // The returned pointer leads into the vector, so it is used at once and not kept.
  if (!list || j < 0 || static_cast<size_t>(j) >= list->size()) return nullptr;
  return &(*list)[static_cast<size_t>(j)];
}

// Assembles a whole record with the caller's struct_size and copies as much
// of it as the caller's record holds. A missing element leaves a cleared record.
template <class Out, class Fill>
transcribe_status write_record(Out* out, uint64_t min_size, Fill&& fill) {
  if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // struct_size is the caller's statement of how much memory it has, so it is checked before
  // anything is written.
  if (out->struct_size < min_size) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  Out rec;
  // Clears the padding as well as the fields, since the copy below takes the record byte by byte.
  // It is also what a caller sees when fill finds no element.
  std::memset(&rec, 0, sizeof rec);
  rec.struct_size = out->struct_size;
  fill(rec);
  // A caller whose struct_size is 48 gets the first 48 bytes of rec and nothing is written past
  // them. If struct_size is larger than rec, the bytes beyond rec stay as the caller had them.
  std::memcpy(static_cast<void*>(out), &rec, std::min<uint64_t>(out->struct_size, sizeof rec));
  return TRANSCRIBE_STATUS_OK;
}

// An index out of range still returns OK, with every field but struct_size cleared and text null
// rather than empty, so callers should take their bounds from the matching count. When the element
// exists, text borrows the session's string and is good only until the results change.
transcribe_status get_segment(const ResultView& v, int32_t j, transcribe_segment* out) {
  return write_record(out, 48, [&](transcribe_segment& r) {
    if (const SegmentRecord* e = element(v.segments, j)) {
      r.t0_ms = e->t0_ms;
      r.t1_ms = e->t1_ms;
      r.word_begin = e->word_begin;
      r.n_words = e->n_words;
      r.token_begin = e->token_begin;
      r.n_tokens = e->n_tokens;
      r.text = e->text.c_str();
      r.speaker = e->speaker;
    }
  });
}

// Follows the rules of get_segment, including the OK status and null text for a missing word.
transcribe_status get_word(const ResultView& v, int32_t j, transcribe_word* out) {
  return write_record(out, 48, [&](transcribe_word& r) {
    if (const WordRecord* e = element(v.words, j)) {
      r.t0_ms = e->t0_ms;
      r.t1_ms = e->t1_ms;
      r.segment = e->segment;
      r.token_begin = e->token_begin;
      r.n_tokens = e->n_tokens;
      r.text = e->text.c_str();
    }
  });
}

// Same contract as get_segment; id, p and the times are all 0 for a missing token, which cannot be
// told from a stored token with those values except by its null text.
transcribe_status get_token(const ResultView& v, int32_t j, transcribe_token* out) {
  return write_record(out, 48, [&](transcribe_token& r) {
    if (const TokenRecord* e = element(v.tokens, j)) {
      r.id = e->id;
      r.p = e->p;
      r.t0_ms = e->t0_ms;
      r.t1_ms = e->t1_ms;
      r.segment = e->segment;
      r.word = e->word;
      r.text = e->text.c_str();
    }
  });
}

// This record carries no text, so nothing in it borrows from the session and it stays good after
// the results change.
transcribe_status get_speaker_segment(const ResultView& v, int32_t j, transcribe_speaker_segment* out) {
  return write_record(out, 32, [&](transcribe_speaker_segment& r) {
    if (const SpeakerSegmentRecord* e = element(v.speaker_segments, j)) {
      r.t0_ms = e->t0_ms;
      r.t1_ms = e->t1_ms;
      r.speaker = e->speaker;
      r.confidence = e->confidence;
    }
  });
}

// The division is done in double and narrowed last, so a large microsecond count is not rounded
// before it is scaled: 1500 gives 1.5.
float ms(int64_t us) { return static_cast<float>(static_cast<double>(us) / 1000.0); }

// Load time belongs to the model, so every session on one model reports the same figure; a session
// without a model reports 0.
float load_ms(const transcribe_session* s) { return s->model ? ms(s->model->load_time_us) : 0.0f; }

}  // namespace
}  // namespace transcribe

using namespace transcribe;

extern "C" {

// The pointer returned by this and the next two accessors leads into the session and must be
// copied if it is to outlive the next run.
TRANSCRIBE_API const char* transcribe_full_text(const transcribe_session* s) { return text_of(single(s).full_text); }
TRANSCRIBE_API const char* transcribe_raw_text(const transcribe_session* s) { return text_of(single(s).raw_text); }
TRANSCRIBE_API const char* transcribe_detected_language(const transcribe_session* s) {
  return text_of(single(s).language);
}
// 0 is also the answer when there is no result, so it does not prove that a run took place.
TRANSCRIBE_API uint32_t transcribe_returned_timestamp_kind(const transcribe_session* s) {
  return single(s).timestamp_kind;
}
// The four counts are 0 for a null session, for one without a result and for an empty list alike.
TRANSCRIBE_API int32_t transcribe_n_segments(const transcribe_session* s) { return count(single(s).segments); }
TRANSCRIBE_API int32_t transcribe_n_words(const transcribe_session* s) { return count(single(s).words); }
TRANSCRIBE_API int32_t transcribe_n_tokens(const transcribe_session* s) { return count(single(s).tokens); }
TRANSCRIBE_API int32_t transcribe_n_speaker_segments(const transcribe_session* s) {
  return count(single(s).speaker_segments);
}

// A null session is no error for the four getters from here on: the view is empty and the record
// comes back cleared with OK. Only a null out or a struct_size that is too small is refused.
TRANSCRIBE_API transcribe_status transcribe_get_segment(const transcribe_session* s, int32_t index,
                                                        transcribe_segment* out) {
  return get_segment(single(s), index, out);
}
TRANSCRIBE_API transcribe_status transcribe_get_word(const transcribe_session* s, int32_t index, transcribe_word* out) {
  return get_word(single(s), index, out);
}
TRANSCRIBE_API transcribe_status transcribe_get_token(const transcribe_session* s, int32_t index, transcribe_token* out) {
  return get_token(single(s), index, out);
}
TRANSCRIBE_API transcribe_status transcribe_get_speaker_segment(const transcribe_session* s, int32_t index,
                                                                transcribe_speaker_segment* out) {
  return get_speaker_segment(single(s), index, out);
}

// Counts the same way batch() looks results up: a lone single run is a batch of one, so a loop
// over this count works after either kind of run.
TRANSCRIBE_API int32_t transcribe_batch_n_results(const transcribe_session* s) {
  if (!s) return 0;
  if (!s->batch_results.empty()) return static_cast<int32_t>(s->batch_results.size());
  return s->has_result ? 1 : 0;
}

// An index out of range is an error here, while the batch record getters answer it with OK and a
// cleared record.
TRANSCRIBE_API transcribe_status transcribe_batch_status(const transcribe_session* s, int32_t i) {
  if (!s || i < 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (!s->batch_results.empty()) {
    if (static_cast<size_t>(i) >= s->batch_results.size()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // This is the utterance's own status, so one can have failed although the batch call returned
    // OK. It can itself be INVALID_ARGUMENT, for instance for an utterance passed without samples.
    return static_cast<transcribe_status>(s->batch_results[static_cast<size_t>(i)].status);
  }
  return (i == 0 && s->has_result) ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_INVALID_ARGUMENT;
}

// Any utterance without a result gives an empty string here, whatever the reason it has none.
TRANSCRIBE_API const char* transcribe_batch_full_text(const transcribe_session* s, int32_t i) {
  return text_of(batch(s, i).full_text);
}
TRANSCRIBE_API const char* transcribe_batch_raw_text(const transcribe_session* s, int32_t i) {
  return text_of(batch(s, i).raw_text);
}
TRANSCRIBE_API const char* transcribe_batch_detected_language(const transcribe_session* s, int32_t i) {
  return text_of(batch(s, i).language);
}
// As with the single run, 0 also stands for no result.
TRANSCRIBE_API uint32_t transcribe_batch_returned_timestamp_kind(const transcribe_session* s, int32_t i) {
  return batch(s, i).timestamp_kind;
}
TRANSCRIBE_API int32_t transcribe_batch_n_segments(const transcribe_session* s, int32_t i) {
  return count(batch(s, i).segments);
}
TRANSCRIBE_API int32_t transcribe_batch_n_words(const transcribe_session* s, int32_t i) {
  return count(batch(s, i).words);
}
TRANSCRIBE_API int32_t transcribe_batch_n_tokens(const transcribe_session* s, int32_t i) {
  return count(batch(s, i).tokens);
}
TRANSCRIBE_API int32_t transcribe_batch_n_speaker_segments(const transcribe_session* s, int32_t i) {
  return count(batch(s, i).speaker_segments);
}

// In this and the next three getters i picks the utterance and j the element within it; j starts
// again at 0 for each utterance.
TRANSCRIBE_API transcribe_status transcribe_batch_get_segment(const transcribe_session* s, int32_t i, int32_t j,
                                                              transcribe_segment* out) {
  return get_segment(batch(s, i), j, out);
}
TRANSCRIBE_API transcribe_status transcribe_batch_get_word(const transcribe_session* s, int32_t i, int32_t j,
                                                           transcribe_word* out) {
  return get_word(batch(s, i), j, out);
}
TRANSCRIBE_API transcribe_status transcribe_batch_get_token(const transcribe_session* s, int32_t i, int32_t j,
                                                            transcribe_token* out) {
  return get_token(batch(s, i), j, out);
}
TRANSCRIBE_API transcribe_status transcribe_batch_get_speaker_segment(const transcribe_session* s, int32_t i, int32_t j,
                                                                      transcribe_speaker_segment* out) {
  return get_speaker_segment(batch(s, i), j, out);
}

TRANSCRIBE_API transcribe_status transcribe_batch_get_timings(const transcribe_session* s, int32_t i,
                                                              transcribe_timings* out) {
  if (i < 0 || !s || !out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (out->struct_size < 24) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  // The session's own counters serve as the figures of a lone single run; when there are batch
  // results, the utterance's own replace them.
  int64_t mel = s->mel_us, enc = s->encode_us, dec = s->decode_us;
  if (!s->batch_results.empty()) {
    if (static_cast<size_t>(i) >= s->batch_results.size()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const UtteranceResult& r = s->batch_results[static_cast<size_t>(i)];
    mel = r.mel_us;
    enc = r.encode_us;
    dec = r.decode_us;
  } else if (i != 0) {
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  // The fields are written one by one instead of through write_record, so struct_size and whatever
  // follows these fields keep the caller's values. Load time is the same for each utterance.
  out->load_ms = load_ms(s);
  out->mel_ms = ms(mel);
  out->encode_ms = ms(enc);
  out->decode_ms = ms(dec);
  return TRANSCRIBE_STATUS_OK;
}

// Reads the session's counters even after a batch; the figures of one utterance come from
// transcribe_batch_get_timings.
TRANSCRIBE_API transcribe_status transcribe_get_timings(const transcribe_session* s, transcribe_timings* out) {
  if (!s || !out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (out->struct_size < 24) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  out->load_ms = load_ms(s);
  out->mel_ms = ms(s->mel_us);
  out->encode_ms = ms(s->encode_us);
  out->decode_ms = ms(s->decode_us);
  return TRANSCRIBE_STATUS_OK;
}

TRANSCRIBE_API void transcribe_print_timings(const transcribe_session* s) {
  if (!s) return;
  char buf[256];
  // The size bound makes snprintf cut a long line rather than write past buf.
  std::snprintf(buf, sizeof buf, "timings: load=%.2f ms  mel=%.2f ms  encode=%.2f ms  decode=%.2f ms",
                static_cast<double>(load_ms(s)), static_cast<double>(ms(s->mel_us)),
                static_cast<double>(ms(s->encode_us)), static_cast<double>(ms(s->decode_us)));
  log_deliver(TRANSCRIBE_LOG_LEVEL_INFO, buf);
}

// Load time stays, since it is the model's, and so do the figures stored with batch utterances,
// which transcribe_batch_get_timings goes on reporting.
TRANSCRIBE_API void transcribe_reset_timings(transcribe_session* s) {
  if (!s) return;
  s->mel_us = s->encode_us = s->decode_us = 0;
}

}  // extern "C"
