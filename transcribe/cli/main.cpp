// transcribe-cli: audio files in, their words out.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/args.hpp"
#include "cli/audio/reader.hpp"
#include "cli/audio/loader.hpp"
#include "cli/engine/engine.hpp"
#include "cli/engine/log.hpp"
#include "cli/output/formats.hpp"
#include "cli/args/languages.hpp"
#include "cli/engine/model_header.hpp"
#include "cli/output/output.hpp"
#include "cli/text/utf8.hpp"
#include "transcribe.h"

namespace {

using namespace transcribe::cli;

constexpr int kFailed = 1, kBadArguments = 2;
constexpr double kQuietUpTo = 30.0;  // seconds of audio that get no progress lines
constexpr double kProgressEvery = 60.0;  // seconds of audio between two progress lines

// Every line names its files as `ls -b` shows them.
void fail_line(const std::string& name, const std::string& message) {
    std::fprintf(stderr, "transcribe-cli: %s: %s\n", shown_name(name).c_str(), shown_name(message).c_str());
}

void refuse_line(const std::string& message) {
    std::fprintf(stderr, "transcribe-cli: %s\n", shown_name(message).c_str());
}

// The line of a file whose text stops where the model's cap cut it.
std::string truncation_line(const std::vector<std::pair<double, double>>& cut) {
    char where[96];
    if (cut.size() == 1)
        std::snprintf(where, sizeof where, " in the piece at %.1f-%.1f s", cut[0].first, cut[0].second);
    else
        std::snprintf(where, sizeof where, " in %zu pieces, the first at %.1f-%.1f s", cut.size(), cut[0].first,
                      cut[0].second);
    return std::string(transcribe_status_string(TRANSCRIBE_STATUS_OUTPUT_TRUNCATED)) + where +
           "; the text decoded up to the cap is kept";
}

// Whether a model must be told the language: it says it cannot tell it,
// and it takes more than one.
bool needs_language(const ModelHeader& header) {
    return header.detects_language == false && header.languages && header.languages->size() > 1;
}

std::string comma_list(const std::vector<std::string>& codes) {
    std::string out;
    for (const std::string& code : codes) out += (out.empty() ? "" : ", ") + code;
    return out;
}

constexpr char kNoTranslation[] =
    "--translate: this model cannot translate; it writes what it hears in the language spoken";

// On success, once every output is written, flushed and in place: the model's
// buffers and mappings, the threads and the libraries go with the process, and
// freeing them first only delays its end. Sanitized builds end normally, so
// that their leak check runs.
void end_now() {
#ifndef __SANITIZE_ADDRESS__
    if (std::fflush(stdout) == 0 && std::fflush(stderr) == 0) std::_Exit(0);
#endif
}

bool subtitles(Format f) { return f == Format::srt || f == Format::vtt; }

constexpr char kDiariserHearsNoWords[] = ": this model is a speaker diariser; it hears who speaks when, not words";

// The first option given that asks for something of a model's words.
const char* words_flag(const Options& options) {
    if (options.words) return "--words";
    if (!options.language.empty()) return "-l";
    if (options.translate) return options.target.empty() ? "--translate" : "--to";
    if (!options.prompt.empty()) return "--prompt";
    if (options.temperature_given) return "--temperature";
    return nullptr;
}

// A diariser is asked for nothing of words.
std::expected<void, std::string> check_diariser_options(const Options& options, bool diarises) {
    const char* flag = diarises ? words_flag(options) : nullptr;
    if (flag != nullptr) return std::unexpected(std::string(flag) + kDiariserHearsNoWords);
    return {};
}

// --speakers must name a diariser's file, beside a model that is not one.
std::expected<void, std::string> check_speakers(const Options& options, const std::optional<ModelHeader>& model) {
    if (options.speakers.empty()) return {};
    if (model && model->diarises())
        return std::unexpected("--speakers goes beside a transcribing model: -m " + options.model +
                               " is itself a diariser, which prints who speaks when by itself");
    std::error_code ec;
    if (!std::filesystem::exists(options.speakers, ec))
        return std::unexpected("--speakers " + options.speakers + ": no such file");
    const auto header = read_model_header(options.speakers);
    take_engine_errors();
    if (!header) return std::unexpected("--speakers " + options.speakers + ": not a model file (GGUF)");
    if (!header->diarises())
        return std::unexpected("--speakers " + options.speakers + ": not a speaker diariser but a " +
                               (header->architecture.empty() ? std::string("nameless") : header->architecture) +
                               " model; give a Sortformer model file");
    return {};
}

// Checks what can be checked without the model's weights; the rest after
// they load, still before any audio is read. A model that lists no
// languages is told none: it writes what it hears in the language spoken.
std::expected<void, std::string> check_language(Options& options, const std::vector<std::string>& codes) {
    if (options.language.empty()) return {};
    auto code = pick_language(options.language, codes);
    if (!code) return std::unexpected(code.error());
    options.language = *code;
    return {};
}

int run(Options options) {
    auto out = Output::plan(options);
    if (!out) {
        refuse_line(out.error());
        return kBadArguments;
    }
    if (subtitles(options.format) && options.files.size() > 1 && !out->per_input()) {
        refuse_line("several inputs would make one broken subtitle file: give -O DIR for a file each");
        return kBadArguments;
    }
    catch_engine_log(options.verbose);
    // The backends' modules first: the dynamic linker loads one library at a
    // time, and then loads the audio reader's while the header is read.
    const auto backends = Engine::start_backends(options);
    AudioLoader reader;
    if (backends) reader.start();
    const auto header = read_model_header(options.model);
    take_engine_errors();  // a file that is no GGUF is the loader's to report
    if (auto ok = check_speakers(options, header); !ok) {
        refuse_line(ok.error());
        return kBadArguments;
    }
    if (auto ok = check_diariser_options(options, header && header->diarises()); !ok) {
        refuse_line(ok.error());
        return kBadArguments;
    }
    const auto listed = header ? header->languages : std::nullopt;
    if (auto ok = check_language(options, listed.value_or(std::vector<std::string>{})); !ok) {
        refuse_line(ok.error());
        return kBadArguments;
    }
    if (options.translate && header && header->translates == false) {
        refuse_line(kNoTranslation);
        return kBadArguments;
    }
    if (options.translate && header) {
        const Translations model{header->targets.value_or(std::vector<std::string>{}),
                                 header->pairs.value_or(std::vector<std::string>{}),
                                 header->detects_language.value_or(true)};
        const bool to = !options.target.empty();
        auto code = pick_target(to ? "--to" : "--translate", to ? options.target : "en", options.language, model);
        if (!code) {
            refuse_line(code.error());
            return kBadArguments;
        }
        options.target = *code;
    }
    // Left to itself such a model assumes a language (Canary: English), and
    // writes a translation of any other.
    if (options.language.empty() && header && needs_language(*header)) {
        refuse_line("-l auto: this model cannot tell the language spoken; give -l with one of " +
                    comma_list(*header->languages));
        return kBadArguments;
    }
    if (!backends) {
        fail_line(options.model, backends.error());
        return kFailed;
    }
    auto engine = Engine::open(options);
    if (!engine) {
        fail_line(options.model, engine.error());
        return kFailed;
    }
    if (!listed) {
        if (auto ok = check_language(options, engine->languages()); !ok) {
            refuse_line(ok.error());
            return kBadArguments;
        }
    }
    if (options.translate && !engine->translates()) {
        refuse_line(kNoTranslation);
        return kBadArguments;
    }
    // What the header could not tell.
    if (engine->diarises() && !options.speakers.empty()) {
        refuse_line("--speakers goes beside a transcribing model: -m " + options.model + " is itself a diariser");
        return kBadArguments;
    }
    if (auto ok = check_diariser_options(options, engine->diarises()); !ok) {
        refuse_line(ok.error());
        return kBadArguments;
    }
    if (options.words && !engine->times_words()) {
        refuse_line("--words: this model times its segments, not its words");
        return kBadArguments;
    }
    // A model that never samples already keeps to --no-fallback, but no
    // temperature can be asked of it.
    if (options.temperature_given && !engine->takes_temperature()) {
        refuse_line("--temperature: this model does not sample; it always writes its likeliest words");
        return kBadArguments;
    }
    if (!options.prompt.empty() && !engine->takes_prompt()) {
        refuse_line("--prompt: this model takes no prompt; it writes what it hears (Whisper models take one)");
        return kBadArguments;
    }
    std::optional<Engine> speakers;
    if (!options.speakers.empty()) {
        auto diariser_engine = Engine::open(options, options.speakers);
        if (!diariser_engine) {
            fail_line(options.speakers, diariser_engine.error());
            return kFailed;
        }
        if (!diariser_engine->diarises()) {
            refuse_line("--speakers " + options.speakers + ": not a speaker diariser; give a Sortformer model file");
            return kBadArguments;
        }
        if (diariser_engine->sample_rate() != engine->sample_rate()) {
            refuse_line("--speakers " + options.speakers + ": the diariser hears audio at " +
                        std::to_string(diariser_engine->sample_rate()) + " Hz and the model at " +
                        std::to_string(engine->sample_rate()) + " Hz; they must hear the same samples");
            return kBadArguments;
        }
        speakers.emplace(std::move(*diariser_engine));
    }
    const double max_seconds = options.max_seconds > 0 ? options.max_seconds : kDefaultMaxSeconds;
    // Several transcripts in one text stream: each under its file's name.
    const bool headed = options.format == Format::text && options.files.size() > 1 && !out->per_input();
    bool failed = false, any = false;
    for (size_t i = 0; i < options.files.size(); ++i) {
        const std::string& file = options.files[i];
        auto audio = reader.open(file, engine->sample_rate(), max_seconds, options.audio_stream);
        if (!audio) {
            fail_line(file, audio.error());
            failed = true;
            continue;
        }
        // What the reader found worth saying of a file it reads: at the start, and at the end.
        const auto notes = [&] {
            for (const std::string& note : (*audio)->take_notes()) fail_line(file, note);
        };
        notes();
        // A line a minute of audio, and one at the end of a known length.
        double shown_at = 0;
        const Progress progress = [&](double done, double total) {
            const bool due = done >= shown_at + kProgressEvery || (total > 0 && done >= total);
            if (!due) return;
            if (total > kQuietUpTo)
                std::fprintf(stderr, "transcribe-cli: %s: %.1f of %.1f s (%ld%%)\n", shown_name(file).c_str(), done,
                             total, std::min(100L, std::lround(100.0 * done / total)));
            else if (total <= 0 && done > kQuietUpTo)
                std::fprintf(stderr, "transcribe-cli: %s: %.1f s\n", shown_name(file).c_str(), done);
            else
                return;
            shown_at = std::floor(done / kProgressEvery) * kProgressEvery;
        };
        std::expected<FileResult, std::string> result;
        if (engine->diarises()) {
            result = engine->diarise(file, **audio);
        } else if (speakers) {
            // Both models hear the same samples, read once.
            HeldAudio held(**audio);
            result = engine->transcribe(file, held, progress);
            if (result) {
                auto turns = speakers->turns(held.held());
                if (turns) {
                    result->speakers = std::move(*turns);
                    result->labelled = true;
                } else {
                    result = std::unexpected("--speakers: " + turns.error());
                }
            }
        } else {
            result = engine->transcribe(file, **audio, progress);
        }
        notes();
        if (!result) {
            fail_line(file, result.error());
            failed = true;
            continue;
        }
        // What was heard is kept, but the file does not count as done.
        if (!result->incomplete.empty()) {
            fail_line(file, result->incomplete);
            failed = true;
        }
        if (!result->truncated.empty()) {
            fail_line(file, truncation_line(result->truncated));
            failed = true;
        }
        std::string text = render(*result, options.format, {options.timestamps, options.words, options.max_len});
        if (headed) text = std::string(any ? "\n" : "") + "==> " + shown_name(file) + " <==\n" + text;
        any = true;
        if (auto w = out->add(i, text); !w) {
            refuse_line(w.error());
            if (!out->per_input()) return kFailed;
            failed = true;
        }
    }
    // A named output is left as it was when no file gave a result.
    if (any) {
        if (auto w = out->finish(); !w) {
            refuse_line(w.error());
            return kFailed;
        }
    }
    if (failed) return kFailed;
    end_now();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const auto options = parse_args(args);
    if (!options) {
        std::fprintf(stderr, "transcribe-cli: %s\n%s\n", shown_name(options.error()).c_str(), kUsage);
        return kBadArguments;
    }
    if (options->help) {
        std::printf("%s\n%s", kUsage, kHelp);
        return 0;
    }
    if (options->version) {
        std::printf("transcribe-cli %s (%s)\n", transcribe_version(), transcribe_version_commit());
        return 0;
    }
    return run(*options);
}
