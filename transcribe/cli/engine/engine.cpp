#include "cli/engine/engine.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "cli/audio/stream.hpp"
#include "cli/engine/chunks.hpp"
#include "cli/subtitles/cuts.hpp"
#include "cli/engine/log.hpp"
#include "cli/engine/model_header.hpp"
#include "cli/text/utf8.hpp"
#include "transcribe.h"

namespace transcribe::cli {
namespace {

// A piece that never rises above -60 dBFS is silence: the models hear words
// in it ("you", "Thank you."), so it is not run at all.
constexpr float kSilencePeak = 0.001f;

// "gguf load error (the engine's messages)", or the status text alone.
std::string engine_message(transcribe_status status) {
    std::string msg = transcribe_status_string(status);
    const std::string errors = take_engine_errors();
    if (!errors.empty()) msg += " (" + errors + ")";
    return msg;
}

// The backend modules sit beside libtranscribe, in a build and in an install.
std::string library_folder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&transcribe_version), &info) == 0 || info.dli_fname == nullptr) return ".";
    return std::filesystem::path(info.dli_fname).parent_path().string();
}

// Each word takes its stretch of the segment's text, the space before it
// included, so that the words spell the text exactly; where they cannot be
// found in it in order, they keep the model's spelling.
void spell_from(Segment& seg) {
    std::vector<std::string> spelled;
    size_t at = 0;
    for (const Word& w : seg.words) {
        const std::string core = trimmed(w.text);
        const size_t found = core.empty() ? std::string::npos : seg.text.find(core, at);
        if (found == std::string::npos) return;
        spelled.push_back(seg.text.substr(at, found + core.size() - at));
        at = found + core.size();
    }
    if (at != seg.text.size() && !spelled.empty()) spelled.back() += seg.text.substr(at);
    for (size_t i = 0; i < spelled.size(); ++i) seg.words[i].text = std::move(spelled[i]);
}

bool silent(const float* pcm, size_t n) {
    return std::all_of(pcm, pcm + n, [](float v) { return std::fabs(v) < kSilencePeak; });
}

}  // namespace

std::expected<void, std::string> Engine::start_backends(const Options& options) {
    catch_engine_log(options.verbose);
    take_engine_errors();
    if (transcribe_status st = transcribe_init_backends(library_folder().c_str()); st != TRANSCRIBE_STATUS_OK)
        return std::unexpected(engine_message(st));
    return {};
}

std::expected<Engine, std::string> Engine::open(const Options& options) { return open(options, options.model); }

std::expected<Engine, std::string> Engine::open(const Options& options, const std::string& model_path) {
    Engine e;
    e.options_ = &options;
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.no_mmap = options.no_mmap;
    if (transcribe_status st = transcribe_model_load_file(model_path.c_str(), &lp, &e.model_);
        st != TRANSCRIBE_STATUS_OK)
        return std::unexpected(engine_message(st));
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = options.threads;
    if (transcribe_status st = transcribe_session_init(e.model_, &sp, &e.session_); st != TRANSCRIBE_STATUS_OK)
        return std::unexpected(engine_message(st));
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    if (transcribe_model_get_capabilities(e.model_, &caps) == TRANSCRIBE_STATUS_OK) {
        if (caps.sample_rate > 0) e.rate_ = static_cast<int32_t>(caps.sample_rate);
        e.detects_language_ = caps.lang_detect;
        e.max_audio_ms_ = caps.max_audio_ms;
        e.times_words_ = caps.timestamps >= TRANSCRIBE_TIMESTAMPS_WORD;
        e.times_nothing_ = caps.timestamps < TRANSCRIBE_TIMESTAMPS_SEGMENT;
        e.translates_ = caps.translate;
    }
    e.takes_seed_ = transcribe_model_accepts_ext_kind(e.model_, 0, TRANSCRIBE_EXT_WHRN);
    const char* arch = transcribe_model_arch_string(e.model_);
    e.diarises_ = arch != nullptr && std::string(arch) == kDiariserArch;
    transcribe_timings t;
    transcribe_timings_init(&t);
    if (transcribe_get_timings(e.session_, &t) == TRANSCRIBE_STATUS_OK) e.load_ms_ = t.load_ms;
    return e;
}

Engine::Engine(Engine&& other) noexcept
    : options_(other.options_), model_(other.model_), session_(other.session_), rate_(other.rate_),
      detects_language_(other.detects_language_), takes_seed_(other.takes_seed_), times_words_(other.times_words_),
      times_nothing_(other.times_nothing_), translates_(other.translates_), diarises_(other.diarises_),
      max_audio_ms_(other.max_audio_ms_),
      load_ms_(other.load_ms_) {
    other.model_ = nullptr;
    other.session_ = nullptr;
}

Engine::~Engine() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
}

std::vector<std::string> Engine::languages() const {
    std::vector<std::string> codes;
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    if (transcribe_model_get_capabilities(model_, &caps) != TRANSCRIBE_STATUS_OK || caps.languages == nullptr)
        return codes;
    for (int32_t i = 0; i < caps.n_languages; ++i)
        if (caps.languages[i] != nullptr && *caps.languages[i] != '\0') codes.emplace_back(caps.languages[i]);
    return codes;
}

void Engine::add_words(const std::vector<int64_t>& kept, const std::function<double(int64_t, double)>& at,
                       FileResult& r) const {
    for (int32_t i = 0, count = transcribe_n_words(session_); i < count; ++i) {
        transcribe_word w;
        transcribe_word_init(&w);
        if (transcribe_get_word(session_, i, &w) != TRANSCRIBE_STATUS_OK || w.text == nullptr) continue;
        if (w.segment < 0 || static_cast<size_t>(w.segment) >= kept.size() || kept[w.segment] < 0) continue;
        Segment& seg = r.segments[static_cast<size_t>(kept[w.segment])];
        // Inside the segment, which the words spell.
        Word word{std::min(at(w.t0_ms, seg.start), seg.end), 0, w.text, -1};
        word.end = std::min(at(w.t1_ms, word.start), seg.end);
        double sum = 0;
        int32_t probabilities = 0;
        for (int32_t k = 0; k < w.n_tokens; ++k) {
            transcribe_token t;
            transcribe_token_init(&t);
            if (transcribe_get_token(session_, w.token_begin + k, &t) == TRANSCRIBE_STATUS_OK && std::isfinite(t.p)) {
                sum += t.p;
                ++probabilities;
            }
        }
        if (probabilities > 0) word.probability = sum / probabilities;
        seg.words.push_back(std::move(word));
    }
    for (Segment& seg : r.segments) spell_from(seg);
}

void Engine::add_tries(const std::vector<int64_t>& kept, const std::vector<int64_t>& starts, FileResult& r) const {
    std::vector<transcribe_whisper_chunk_trace> traces;
    for (int32_t i = 0, count = transcribe_get_whisper_chunk_count(session_); i < count; ++i) {
        transcribe_whisper_chunk_trace t;
        transcribe_whisper_chunk_trace_init(&t);
        if (transcribe_get_whisper_chunk_trace(session_, i, &t) == TRANSCRIBE_STATUS_OK) traces.push_back(t);
    }
    if (traces.empty()) return;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] < 0) continue;
        // The window the segment starts in: the last that starts at or before it.
        const transcribe_whisper_chunk_trace* window = &traces.front();
        for (const auto& t : traces)
            if (t.t0_ms <= starts[i]) window = &t;
        r.segments[static_cast<size_t>(kept[i])].tries = Tries{window->temperature, window->n_fallbacks};
    }
}

std::expected<void, std::string> Engine::run_piece(const float* pcm, size_t n, double t0, FileResult& r) {
    const double t1 = t0 + static_cast<double>(n) / rate_;
    if (silent(pcm, n)) return {};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.task = options_->translate ? TRANSCRIBE_TASK_TRANSLATE : TRANSCRIBE_TASK_TRANSCRIBE;
    // The first piece heard detects the language; the rest keep it, so that
    // a quiet piece cannot switch the file to another language.
    p.language = r.language.empty() ? nullptr : r.language.c_str();
    if (options_->translate && !options_->target.empty()) p.target_language = options_->target.c_str();
    // A fixed seed: the temperature fallback samples, and the same file and
    // flags must give the same words.
    transcribe_whisper_run_ext ext;
    if (takes_seed_) {
        transcribe_whisper_run_ext_init(&ext);
        ext.seed = options_->seed;
        ext.temperature = options_->temperature;
        if (!options_->fallback) ext.temperature_increment = 0;
        // Each piece is a run of its own, with no earlier text to follow:
        // the prompt leads the first window of every piece.
        if (!options_->prompt.empty()) ext.initial_prompt = options_->prompt.c_str();
        p.ext = reinterpret_cast<transcribe_ext_header*>(&ext);
    }
    take_engine_errors();
    hold_engine_warnings();
    const transcribe_status st = transcribe_run(session_, pcm, static_cast<int32_t>(n), &p);
    // A run cut at the model's cap keeps the text decoded up to it; the
    // caller's one line says so, in place of the engine's warning.
    const bool truncated = st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                           (st == TRANSCRIBE_STATUS_OK && transcribe_was_truncated(session_));
    release_engine_warnings([truncated](const std::string& text) {
        return truncated && text.find("output truncated") != std::string::npos;
    });
    if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) return std::unexpected(engine_message(st));
    take_engine_errors();
    if (truncated) r.truncated.emplace_back(t0, t1);

    if (r.language.empty() && detects_language_) r.language = trimmed(transcribe_detected_language(session_));
    const uint32_t kind = transcribe_returned_timestamp_kind(session_);
    // A model's times may run into the padding past the piece's end.
    const auto at = [&](int64_t ms, double lo) { return std::clamp(t0 + static_cast<double>(ms) / 1000.0, lo, t1); };
    std::vector<int64_t> kept;    // where each of the run's segments went in r.segments, or -1
    std::vector<int64_t> starts;  // and where it starts in the piece
    for (int32_t i = 0, count = transcribe_n_segments(session_); i < count; ++i) {
        kept.push_back(-1);
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        starts.push_back(0);
        if (transcribe_get_segment(session_, i, &seg) != TRANSCRIBE_STATUS_OK) continue;
        starts.back() = seg.t0_ms;
        Segment s{t0, t1, trimmed(seg.text), {}};
        if (kind >= TRANSCRIBE_TIMESTAMPS_SEGMENT) {
            s.start = at(seg.t0_ms, t0);
            s.end = at(seg.t1_ms, s.start);
        }
        if (s.text.empty()) continue;
        kept.back() = static_cast<int64_t>(r.segments.size());
        r.segments.push_back(std::move(s));
    }
    if (kind >= TRANSCRIBE_TIMESTAMPS_WORD) add_words(kept, at, r);
    if (takes_seed_) add_tries(kept, starts, r);
    const std::string text = trimmed(transcribe_full_text(session_));
    if (!text.empty()) r.text += (r.text.empty() ? "" : " ") + text;

    transcribe_timings t;
    transcribe_timings_init(&t);
    if (transcribe_get_timings(session_, &t) == TRANSCRIBE_STATUS_OK) {
        r.timings.mel_ms += t.mel_ms;
        r.timings.encode_ms += t.encode_ms;
        r.timings.decode_ms += t.decode_ms;
    }
    return {};
}

std::expected<FileResult, std::string> Engine::transcribe(const std::string& file, AudioStream& audio,
                                                          const Progress& progress) {
    FileResult r;
    r.file = file;
    r.language = options_->language;
    r.timings.load_ms = load_ms_;
    r.piece_times = times_nothing_;
    const size_t phrase = 2 * static_cast<size_t>(rate_);  // the shortest phrase run alone
    const ChunkRule rule = rule_for(rate_, max_audio_ms_);
    // One sample past a piece's longest tells whether the input goes on.
    const size_t hold = rule.max_len + 1;
    std::vector<float> held;
    held.reserve(hold);
    size_t done = 0;  // samples run so far
    bool ended = false;
    while (true) {
        while (!ended && held.size() < hold) {
            auto got = audio.read(hold - held.size(), held);
            if (!got) {
                r.incomplete = got.error();
                ended = true;
            } else if (*got == 0) {
                ended = true;
            }
        }
        if (held.empty()) break;
        // A model that times nothing is run a phrase at a time, so that its
        // segments, one a piece, are timed by where the phrases are.
        const size_t cut = times_nothing_ ? first_phrase_cut(held.data(), held.size(), !ended, rule, phrase)
                                          : first_cut(held.data(), held.size(), rule);
        if (auto ran = run_piece(held.data(), cut, static_cast<double>(done) / rate_, r); !ran)
            return std::unexpected(ran.error());
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(cut));
        done += cut;
        if (progress) progress(static_cast<double>(done) / rate_, audio.header_seconds());
    }
    // Where the words are timed, a segment is a sentence, not a piece.
    r.segments = sentence_segments(r.segments);
    r.audio_seconds = static_cast<double>(done) / rate_;
    if (r.incomplete.empty()) r.incomplete = audio.shortfall().value_or("");
    return r;
}

std::expected<std::vector<SpeakerTurn>, std::string> Engine::turns(const std::vector<float>& pcm, Timings* timings) {
    std::vector<SpeakerTurn> out;
    // As a transcript's: silence is not run, where a model hears voices.
    if (pcm.empty() || silent(pcm.data(), pcm.size())) return out;
    if (pcm.size() > static_cast<size_t>(INT32_MAX))
        return std::unexpected("too long for the diariser's one run: at most " +
                               std::to_string(INT32_MAX / rate_ / 3600) + " h");
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    take_engine_errors();
    const transcribe_status st = transcribe_run(session_, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
    if (st != TRANSCRIBE_STATUS_OK) return std::unexpected(engine_message(st));
    for (int32_t i = 0, count = transcribe_n_speaker_segments(session_); i < count; ++i) {
        transcribe_speaker_segment seg;
        transcribe_speaker_segment_init(&seg);
        if (transcribe_get_speaker_segment(session_, i, &seg) != TRANSCRIBE_STATUS_OK || seg.speaker < 1) continue;
        if (seg.t1_ms <= seg.t0_ms) continue;
        out.push_back({static_cast<double>(seg.t0_ms) / 1000.0, static_cast<double>(seg.t1_ms) / 1000.0, seg.speaker});
    }
    transcribe_timings t;
    transcribe_timings_init(&t);
    if (timings != nullptr && transcribe_get_timings(session_, &t) == TRANSCRIBE_STATUS_OK) {
        timings->mel_ms += t.mel_ms;
        timings->encode_ms += t.encode_ms;
        timings->decode_ms += t.decode_ms;
    }
    return out;
}

std::expected<FileResult, std::string> Engine::diarise(const std::string& file, AudioStream& audio) {
    FileResult r;
    r.file = file;
    r.diarised = true;
    r.timings.load_ms = load_ms_;
    std::vector<float> pcm;
    constexpr size_t kBlock = 1 << 16;
    while (true) {
        auto got = audio.read(kBlock, pcm);
        if (!got) {
            r.incomplete = got.error();
            break;
        }
        if (*got == 0) break;
    }
    r.audio_seconds = static_cast<double>(pcm.size()) / rate_;
    auto heard = turns(pcm, &r.timings);
    if (!heard) return std::unexpected(heard.error());
    r.speakers = std::move(*heard);
    if (r.incomplete.empty()) r.incomplete = audio.shortfall().value_or("");
    return r;
}

std::expected<size_t, std::string> HeldAudio::read(size_t want, std::vector<float>& out) {
    const size_t before = out.size();
    auto got = from_.read(want, out);
    // A read that fails part way may still have given samples.
    held_.insert(held_.end(), out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
    return got;
}

}  // namespace transcribe::cli
