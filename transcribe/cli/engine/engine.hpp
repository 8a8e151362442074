// One model and one session of the engine, through its C interface only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "cli/args/args.hpp"
#include "cli/audio/stream.hpp"
#include "cli/text/result.hpp"

struct transcribe_model;
struct transcribe_session;

namespace transcribe::cli {

// Called after each piece of a long file: seconds done, seconds in all (0
// when the file's length is not known in advance).
using Progress = std::function<void(double done, double total)>;

class Engine {
public:
    // Registers the engine's compute devices, from the backend modules beside
    // the engine's library; the error is the engine's status text and messages.
    static std::expected<void, std::string> start_backends(const Options& options);
    // Loads the model, after start_backends; the error is the engine's
    // status text and messages. options.language must already be one of
    // languages() (or empty).
    static std::expected<Engine, std::string> open(const Options& options);
    // The same for another model file of the run (--speakers).
    static std::expected<Engine, std::string> open(const Options& options, const std::string& model_path);
    Engine(Engine&& other) noexcept;
    Engine& operator=(Engine&&) = delete;
    ~Engine();

    int32_t sample_rate() const { return rate_; }
    bool times_words() const { return times_words_; }
    bool translates() const { return translates_; }
    // Whether the model samples at a temperature (Whisper), which
    // --temperature and --no-fallback set.
    bool takes_temperature() const { return takes_seed_; }
    // Whether the model takes a prompt (Whisper's run extension), which
    // --prompt gives.
    bool takes_prompt() const { return takes_seed_; }
    // Whether the model is a speaker diariser (Sortformer): it hears who
    // speaks when, and no words.
    bool diarises() const { return diarises_; }
    // The model's language codes; empty when it lists none.
    std::vector<std::string> languages() const;

    // Reads the audio piece by piece as the pieces are run, so that no more
    // than one piece is held. A read that fails part way, or audio shorter
    // than its header said, still gives what was heard, with the reason in
    // FileResult::incomplete. The error is for a file the engine refused.
    std::expected<FileResult, std::string> transcribe(const std::string& file, AudioStream& audio,
                                                      const Progress& progress);

    // A diariser's turns over the whole audio, read to its end first: its
    // speakers are told apart over the whole file, which a run a piece would
    // number anew in each piece. As transcribe(), a read that fails part way
    // still gives what was heard.
    std::expected<FileResult, std::string> diarise(const std::string& file, AudioStream& audio);
    // A diariser's turns over audio already held (--speakers: what the
    // transcribing model was given).
    std::expected<std::vector<SpeakerTurn>, std::string> turns(const std::vector<float>& pcm,
                                                               Timings* timings = nullptr);

private:
    Engine() = default;
    std::expected<void, std::string> run_piece(const float* pcm, size_t n, double t0, FileResult& r);
    // The run's timed words, each into the segment it belongs to.
    void add_words(const std::vector<int64_t>& kept, const std::function<double(int64_t, double)>& at,
                   FileResult& r) const;
    // How each of the run's segments (at its start, ms into the piece) was decoded.
    void add_tries(const std::vector<int64_t>& kept, const std::vector<int64_t>& starts, FileResult& r) const;

    const Options* options_ = nullptr;
    transcribe_model* model_ = nullptr;
    transcribe_session* session_ = nullptr;
    int32_t rate_ = 16000;
    bool detects_language_ = false;
    bool takes_seed_ = false;
    bool times_words_ = false;
    bool times_nothing_ = false;
    bool translates_ = false;
    bool diarises_ = false;
    int64_t max_audio_ms_ = 0;
    double load_ms_ = 0;
};

// An audio stream that keeps what is read from it, so that a second model
// hears the same samples (standard input can be read only once).
class HeldAudio : public AudioStream {
public:
    explicit HeldAudio(AudioStream& from) : from_(from) {}
    std::expected<size_t, std::string> read(size_t want, std::vector<float>& out) override;
    double header_seconds() const override { return from_.header_seconds(); }
    std::optional<std::string> shortfall() const override { return from_.shortfall(); }
    std::vector<std::string> take_notes() override { return from_.take_notes(); }
    const std::vector<float>& held() const { return held_; }

private:
    AudioStream& from_;
    std::vector<float> held_;
};

}  // namespace transcribe::cli
