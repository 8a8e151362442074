// Tiny models of every family end to end through the C interface: load, session, a short
// single, batch or streamed run, and every result read back through the accessors. The
// input is a script: which model, the audio, the session parameters, when the abort
// callback stops the run, the run parameters, then a count of edits and the edits: of the
// model's keys (hyper-parameters, vocabulary, flags, language lists) and of its tensors
// (count, names, shapes, types, values).
// Beside the sanitizers' findings, a failure must say why in the log, results must point
// inside their own lists, and a stream's committed text may only grow.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "gguf.h"
#include "silent_refusals.hpp"
#include "gguf_edit.hpp"
#include "tiny_models.hpp"
#include "transcribe.h"

namespace {

using transcribe::fuzz::FuzzInput;
using transcribe::fuzz::HeldModel;

// Upper bound of the edit count; the + 1 where the count is picked makes the full 24 reachable.
constexpr int kMostEdits = 24;

// Counts the error lines logged since the last reset. It has to be zeroed right before each call
// that is judged by it, or a line left by an earlier call would excuse a silent failure.
int error_lines = 0;

void count_errors(int32_t level, const char*, void*) {
  if (level == TRANSCRIBE_LOG_LEVEL_ERROR) ++error_lines;
}

// Ends the process by abort, so the fuzzer keeps the input as a crash; a and b carry the index,
// status or lengths that identify the case.
[[noreturn]] void fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "model_run: %s (%ld, %ld)\n", what, a, b);
  std::abort();
}

struct Held {
  std::vector<HeldModel> models;
  // Parallel to models: samples[i] is the usual audio length of models[i], so both are pushed
  // together and read with one index.
  std::vector<int> samples;
  gguf_context* donors = nullptr;
  std::string path;
  Held() = default;
  Held(Held&&) = default;
  ~Held() {
    // An empty path means no file was ever named, and then there is nothing to remove.
    if (!path.empty()) std::remove(path.c_str());
  }
};

// Set up once, on the first input, and shared read-only by all later ones; only the file at path
// changes from input to input.
const Held& held() {
  static const Held h = [] {
    transcribe_log_set(count_errors, nullptr);
    // The CPU backend module sits beside the program, as in every build folder's bin/.
    const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    if (transcribe_init_backends(bin.c_str()) != TRANSCRIBE_STATUS_OK) std::abort();
    Held out;
    out.path =
        (std::filesystem::temp_directory_path() / ("yorl-fuzz-run-" + std::to_string(::getpid()) + ".gguf")).string();
    for (const auto& m : transcribe::fuzz::tiny_models()) {
      HeldModel model;
      // One path serves every model in turn: each is written, read whole into memory, then
      // overwritten by the next. Later the same path takes the edited model of each input.
      if (!m.write(out.path) || !HeldModel::read(out.path, model)) fail(("cannot write " + m.name).c_str());
      out.models.push_back(std::move(model));
      out.samples.push_back(m.audio_samples);
    }
    // The pointers are taken only after the last push_back, since a growing vector moves its
    // elements and would leave earlier pointers dangling.
    std::vector<const HeldModel*> all;
    for (const auto& m : out.models) all.push_back(&m);
    out.donors = transcribe::fuzz::union_of_keys(all.data(), all.size());
    return out;
  }();
  return h;
}

// Byte a is split by bits: the low three choose the length, the next two the waveform, the top
// three the level of the tone. For a = 0xBE that is index 6 (16000 samples), waveform 3 (tone) and
// level 10^(5-3) = 100. Byte b seeds the noise or sets the pitch.
std::vector<float> make_audio(FuzzInput& in, int usual) {
  const std::uint8_t a = in.byte(), b = in.byte();
  const int lengths[] = {usual, 1, 160, 400, 1600, 8000, 16000, 24000};
  std::vector<float> pcm(static_cast<std::size_t>(lengths[a % 8]));
  // The noise depends on b alone, so a saved input replays with the same samples.
  std::uint32_t seed = b;
  switch ((a >> 3) % 4) {
    case 0:
      for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.17f * static_cast<float>(i));
      break;
    case 1: break;  // silence
    case 2:
      for (float& v : pcm) {
        seed = seed * 1664525u + 1013904223u;
        // The shift leaves 24 bits, so the quotient lies in [0, 2) and the sample in [-0.1, 0.1).
        v = 0.1f * (static_cast<float>(seed >> 8) / static_cast<float>(1 << 23) - 1.0f);
      }
      break;
    default: {
      // A tone at any pitch and at a level from a whisper to far past full scale.
      const float step = 0.01f + 0.02f * static_cast<float>(b % 64);
      // The top three bits give exponents -3 to 4, so the peak runs from 0.001 to 10000.
      const float level = std::pow(10.0f, static_cast<float>(static_cast<int>(a >> 5) - 3));
      for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = level * std::sin(step * static_cast<float>(i));
      break;
    }
  }
  return pcm;
}

struct Abort {
  int left = -1;  // polls still answered "go on"; -1 never stops
};

// With left = 2 the first two polls return false and the third returns true. The count then stays
// at 0, so every later poll says stop as well.
bool abort_after(void* user) {
  auto* a = static_cast<Abort*>(user);
  if (a->left < 0) return false;
  if (a->left == 0) return true;
  --a->left;
  return false;
}

// A language of the model's list, one it does not list, or none.
const char* pick_language(std::uint8_t b, int n, const char* const* list) {
  // Half of the byte values choose no language, which leaves the pointer null.
  if (b < 128) return nullptr;
  // The test for n <= 0 must come before the modulo below, which would otherwise divide by zero
  // for a model without languages.
  if (b == 255 || n <= 0 || list == nullptr) return "xx";
  return list[b % n];
}

void check_range(const char* what, int begin, int n, int count) {
  // Compares begin with count - n instead of adding begin + n, which could overflow on a wild
  // value. With count 10 and n 3, begin 7 passes and 8 fails; n greater than count makes the
  // difference negative, so any begin fails. An empty range may have any begin.
  if (n < 0 || (n > 0 && (begin < 0 || begin > count - n))) fail(what, begin, n);
}

void check_text(const char* s, const char* what) {
  if (s == nullptr) fail(what);
  (void)std::strlen(s);  // the sanitizer reads it to its end
}

// The single-run results, every record through its getter, and the records past both ends.
void check_results(const transcribe_session* s) {
  // This also runs after a failed or aborted run, so the texts must be non-null and the counts
  // non-negative then too.
  check_text(transcribe_full_text(s), "full text is NULL");
  check_text(transcribe_raw_text(s), "raw text is NULL");
  check_text(transcribe_detected_language(s), "language is NULL");
  (void)transcribe_returned_timestamp_kind(s);
  const int ns = transcribe_n_segments(s), nw = transcribe_n_words(s), nt = transcribe_n_tokens(s);
  const int nsp = transcribe_n_speaker_segments(s);
  if (ns < 0 || nw < 0 || nt < 0 || nsp < 0) fail("negative count");
  // Both -1 and ns are asked for on purpose: the getter has to answer OK there as well, and the
  // record must come back without a text.
  for (int i = -1; i <= ns; ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    if (transcribe_get_segment(s, i, &seg) != TRANSCRIBE_STATUS_OK) fail("segment getter", i);
    if (i < 0 || i == ns) {
      if (seg.text != nullptr) fail("segment past the end has a text", i);
      continue;
    }
    check_text(seg.text, "segment text is NULL");
    check_range("segment's words", seg.word_begin, seg.n_words, nw);
    check_range("segment's tokens", seg.token_begin, seg.n_tokens, nt);
  }
  for (int i = -1; i <= nw; ++i) {
    transcribe_word w;
    transcribe_word_init(&w);
    if (transcribe_get_word(s, i, &w) != TRANSCRIBE_STATUS_OK) fail("word getter", i);
    if (i < 0 || i == nw) continue;
    check_text(w.text, "word text is NULL");
    check_range("word's tokens", w.token_begin, w.n_tokens, nt);
    // The segment index is checked only when there are segments; words without any segment list
    // have nothing to point into.
    if (ns > 0 && (w.segment < 0 || w.segment >= ns)) fail("word's segment", i, w.segment);
  }
  for (int i = -1; i <= nt; ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    if (transcribe_get_token(s, i, &t) != TRANSCRIBE_STATUS_OK) fail("token getter", i);
    if (i < 0 || i == nt) continue;
    check_text(t.text, "token text is NULL");
    // -1 marks a token that belongs to no word, so with no words at all it is the only value
    // accepted.
    if (t.word < -1 || t.word >= nw) fail("token's word", i, t.word);
  }
  for (int i = -1; i <= nsp; ++i) {
    transcribe_speaker_segment sp;
    transcribe_speaker_segment_init(&sp);
    if (transcribe_get_speaker_segment(s, i, &sp) != TRANSCRIBE_STATUS_OK) fail("speaker getter", i);
  }
  transcribe_timings tm;
  transcribe_timings_init(&tm);
  (void)transcribe_get_timings(s, &tm);
  transcribe_session_limits lim;
  transcribe_session_limits_init(&lim);
  (void)transcribe_session_get_limits(s, &lim);
  (void)transcribe_was_aborted(s);
  (void)transcribe_was_truncated(s);
}

// Also called after a single run. The utterance index goes from -1 to n, so the text and count
// accessors must give non-null texts and non-negative counts even for utterances that do not
// exist.
void check_batch(const transcribe_session* s) {
  const int n = transcribe_batch_n_results(s);
  for (int i = -1; i <= n; ++i) {
    (void)transcribe_batch_status(s, i);
    check_text(transcribe_batch_full_text(s, i), "batch text is NULL");
    check_text(transcribe_batch_raw_text(s, i), "batch raw text is NULL");
    check_text(transcribe_batch_detected_language(s, i), "batch language is NULL");
    (void)transcribe_batch_returned_timestamp_kind(s, i);
    const int ns = transcribe_batch_n_segments(s, i), nw = transcribe_batch_n_words(s, i);
    const int nt = transcribe_batch_n_tokens(s, i), nsp = transcribe_batch_n_speaker_segments(s, i);
    if (ns < 0 || nw < 0 || nt < 0 || nsp < 0) fail("negative batch count", i);
    for (int j = 0; j <= ns; ++j) {
      transcribe_segment seg;
      transcribe_segment_init(&seg);
      (void)transcribe_batch_get_segment(s, i, j, &seg);
      if (j == ns) continue;
      check_text(seg.text, "batch segment text is NULL");
      // Ranges are held against the counts of the same utterance i, not against those of the whole
      // batch.
      check_range("batch segment's words", seg.word_begin, seg.n_words, nw);
      check_range("batch segment's tokens", seg.token_begin, seg.n_tokens, nt);
    }
    for (int j = 0; j <= nw; ++j) {
      transcribe_word w;
      transcribe_word_init(&w);
      (void)transcribe_batch_get_word(s, i, j, &w);
      if (j < nw) check_text(w.text, "batch word text is NULL");
    }
    for (int j = 0; j <= nt; ++j) {
      transcribe_token t;
      transcribe_token_init(&t);
      (void)transcribe_batch_get_token(s, i, j, &t);
      if (j < nt) check_text(t.text, "batch token text is NULL");
    }
    for (int j = 0; j <= nsp; ++j) {
      transcribe_speaker_segment sp;
      transcribe_speaker_segment_init(&sp);
      (void)transcribe_batch_get_speaker_segment(s, i, j, &sp);
    }
    transcribe_timings tm;
    transcribe_timings_init(&tm);
    (void)transcribe_batch_get_timings(s, i, &tm);
  }
}

// The split of the hypothesis as get_text gives it; the committed part only grows.
void check_stream_text(const transcribe_session* s, std::string& committed) {
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  if (transcribe_stream_get_text(s, &t) != TRANSCRIBE_STATUS_OK) fail("stream text getter");
  if (t.text == nullptr || t.committed == nullptr || t.tentative == nullptr) fail("stream text is NULL");
  // Equal lengths also rule out a zero byte inside a text, since strlen would stop at it.
  if (std::strlen(t.text) != t.text_len || std::strlen(t.committed) != t.committed_len ||
      std::strlen(t.tentative) != t.tentative_len)
    fail("stream text length", static_cast<long>(t.text_len), static_cast<long>(std::strlen(t.text)));
  if (t.committed_prefix_len > t.text_len) fail("committed prefix past the text", static_cast<long>(t.committed_prefix_len));
  const std::string now(t.committed, t.committed_len);
  // The comparison covers the earlier committed text: after "ab", "abc" passes, while "a" and
  // "axc" fail. The first call comes with an empty string and passes.
  if (now.compare(0, committed.size(), committed) != 0) fail("committed text shrank or changed");
  committed = now;
}

// A refusal that comes from the family says why; the run-parameter checks are the core's.
void check_said_why(transcribe_status st, const char* what) {
  // The listed statuses need no error line; any other needs at least one since the caller zeroed
  // error_lines.
  switch (st) {
    case TRANSCRIBE_STATUS_OK:
    case TRANSCRIBE_STATUS_ABORTED:
    case TRANSCRIBE_STATUS_OUTPUT_TRUNCATED:  // a result that hit its cap, not a refusal
    case TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE:
    case TRANSCRIBE_STATUS_UNSUPPORTED_TASK:
    case TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY:
      return;
    default:
      if (error_lines == 0) fail(what, st);
  }
}

// How one input runs its model: read before the edits, which take the rest of the input.
struct RunBytes {
  // Members are initialised in the order declared here, so this order decides which input byte
  // each one takes. Reordering them changes what saved inputs mean.
  std::uint8_t mode, params, language, target, stream_params, stream_block;
  explicit RunBytes(FuzzInput& in)
      : mode(in.byte()), params(in.byte()), language(in.byte()), target(in.byte()), stream_params(in.byte()),
        stream_block(in.byte()) {}
};

void stream(const RunBytes& r, transcribe_session* s, const transcribe_run_params& rp, const std::vector<float>& pcm) {
  const std::uint8_t b = r.stream_params, c = r.stream_block;
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.commit_mode = b % 3;
  // The shift leaves 0 to 63 and the modulo 0 to 32: b = 200 gives commit mode 2 and a window of
  // 50 % 33 = 17.
  sp.agreement_window = (b >> 2) % 33;
  error_lines = 0;
  const transcribe_status begun = transcribe_stream_begin(s, &rp, &sp);
  check_said_why(begun, "stream begin failed without an error line");
  if (begun != TRANSCRIBE_STATUS_OK) return;
  // Blocks are 160 to 10240 samples. With c = 5 a block is 960, so 16000 samples take 17 feeds,
  // the last one of 640.
  const std::size_t block = 160 * (1 + static_cast<std::size_t>(c % 64));
  std::string committed;
  bool fed_all = true;
  for (std::size_t at = 0; at < pcm.size(); at += block) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    const auto n = static_cast<int32_t>(std::min(block, pcm.size() - at));
    error_lines = 0;
    const transcribe_status st = transcribe_stream_feed(s, pcm.data() + at, n, &u);
    check_said_why(st, "stream feed failed without an error line");
    if (st != TRANSCRIBE_STATUS_OK) {
      // After a failed or aborted feed the stream is not finalized, but the accessors below still
      // read whatever the session holds.
      fed_all = false;
      break;
    }
    if (u.committed_ms > u.audio_ms) fail("committed past the audio", static_cast<long>(u.committed_ms), static_cast<long>(u.audio_ms));
    check_stream_text(s, committed);
  }
  if (fed_all) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    error_lines = 0;
    const transcribe_status st = transcribe_stream_finalize(s, &u);
    check_said_why(st, "stream finalize failed without an error line");
    if (st == TRANSCRIBE_STATUS_OK) check_stream_text(s, committed);
  }
  (void)transcribe_stream_revision(s);
  (void)transcribe_stream_n_committed_segments(s);
  (void)transcribe_stream_n_committed_words(s);
  (void)transcribe_stream_n_committed_tokens(s);
  (void)transcribe_stream_last_status(s);
  check_results(s);
  // The top bit of c plays no part in the block size. When it is clear, the stream is left as it
  // is and the session is freed in that state.
  if ((c & 0x80) != 0) transcribe_stream_reset(s);
}

void run(const RunBytes& r, transcribe_model* model, transcribe_session* s, const std::vector<float>& pcm) {
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  if (transcribe_model_get_capabilities(model, &caps) != TRANSCRIBE_STATUS_OK) fail("capabilities");
  const std::uint8_t m = r.mode, p = r.params, l = r.language, t = r.target;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  // Without this bit the run keeps the defaults from the init call, and the bytes for parameters,
  // language and target have no effect.
  if ((m & 0x10) != 0) {
    rp.timestamps = p % 5;
    rp.task = (p >> 3) & 1;
    rp.keep_special_tokens = ((p >> 4) & 1) != 0;
    rp.diarize = (p >> 5) % 3;
    // pnc and itn share the upper bits of the mode byte: m = 0x92 gives pnc 4 % 3 = 1 and itn 2,
    // with the parameters switched on and mode 2.
    rp.pnc = (m >> 5) % 3;
    rp.itn = (m >> 6) % 3;
    rp.language = pick_language(l, caps.n_languages, caps.languages);
    if (rp.task == TRANSCRIBE_TASK_TRANSLATE)
      rp.target_language = pick_language(t, caps.n_target_languages, caps.target_languages);
    // The byte that picks the target language is reused here as a signed value, so 128 to 255
    // become -128 to -1.
    rp.family_option = static_cast<int8_t>(t);
  }
  // Mode 1 is a batch and mode 2 a stream; 0, 3 and a stream on a model that cannot stream all
  // become a single run.
  const unsigned mode = m % 4;
  if (mode == 2 && caps.streaming) {
    stream(r, s, rp, pcm);
    return;
  }
  error_lines = 0;
  if (mode == 1) {
    // The audio and its second half: utterances of two lengths in one batch.
    const float* audio[] = {pcm.data(), pcm.data() + pcm.size() / 2};
    // The second count is size minus half, so an odd length loses no sample and a recording of one
    // sample gives two utterances of one. It is 0 only for empty audio, and then the batch has a
    // single utterance.
    const int32_t counts[] = {static_cast<int32_t>(pcm.size()), static_cast<int32_t>(pcm.size() - pcm.size() / 2)};
    const transcribe_status st = transcribe_run_batch(s, audio, counts, counts[1] > 0 ? 2 : 1, &rp);
    check_said_why(st, "batch failed without an error line");
    check_batch(s);
  } else {
    const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
    check_said_why(st, "run failed without an error line");
    if (st == TRANSCRIBE_STATUS_OK) {
      // Feeds the transcript back through the model's tokenizer; the capacity passed along matches
      // the array.
      int32_t ids[64];
      (void)transcribe_tokenize(model, transcribe_full_text(s), ids, 64);
    }
    (void)transcribe_get_whisper_chunk_count(s);
    transcribe_whisper_chunk_trace trace;
    transcribe_whisper_chunk_trace_init(&trace);
    (void)transcribe_get_whisper_chunk_trace(s, 0, &trace);
  }
  // Both sets of accessors are read after either kind of run, so single-run getters are also tried
  // after a batch and batch getters after a single run.
  check_results(s);
  check_batch(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Held& h = held();
  FuzzInput in(data, size);
  // The result indexes models and samples directly, so it must stay below the number of models.
  const std::size_t which = in.pick(h.models.size());
  const std::vector<float> pcm = make_audio(in, h.samples[which]);
  const std::uint8_t session_byte = in.byte(), abort_byte = in.byte();
  const RunBytes run_bytes(in);
  const int edits = static_cast<int>(in.pick(kMostEdits + 1));
  // A file that could not be written skips the input and is not reported as a finding.
  if (!h.models[which].write_edited(in, h.donors, edits, h.path)) return 0;

  error_lines = 0;
  transcribe_model* model = nullptr;
  const transcribe_status loaded = transcribe_model_load_file(h.path.c_str(), nullptr, &model);
  if (loaded != TRANSCRIBE_STATUS_OK) {
    if (model != nullptr) fail("a failed load left a model behind", loaded);
    // Only this one status can be excused for silence, and only when the written file itself
    // explains it.
    const bool excused = loaded == TRANSCRIBE_STATUS_GGUF_LOAD_ERROR && transcribe::fuzz::refused_without_a_line(h.path);
    if (error_lines == 0 && !excused)
      fail("load failed without an error line", loaded);
    return 0;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 1;
  sp.kv_type = session_byte % 3;
  // The context size goes from 0 to 504 in steps of 8: a byte of 10 gives kv_type 1 and n_ctx 16.
  sp.n_ctx = (session_byte >> 2) * 8;
  transcribe_session* s = nullptr;
  error_lines = 0;
  const transcribe_status opened = transcribe_session_init(model, &sp, &s);
  if (opened != TRANSCRIBE_STATUS_OK) {
    // A failed init must leave the pointer null; the model is still freed below on this path.
    if (s != nullptr) fail("a failed session init left a session behind", opened);
    check_said_why(opened, "session init failed without an error line");
  } else {
    // The session holds a pointer to this object, so it must live until transcribe_session_free,
    // which ends the same block.
    Abort abort;
    // Bytes below 64 stop the run after that many polls, 0 at the very first; the other values
    // never stop it.
    abort.left = abort_byte < 64 ? abort_byte : -1;
    transcribe_set_abort_callback(s, abort_after, &abort);
    run(run_bytes, model, s, pcm);
    transcribe_session_free(s);
  }
  // The session was made from the model, so the model is freed last.
  transcribe_model_free(model);
  return 0;
}
