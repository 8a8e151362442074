// What a whole transcribe-cli process costs outside its transcription: the
// process's wall time, from its start to its exit, less the mel, encode and
// decode times its JSON reports, over the engine's own load_ms reported by
// the same run. Starting the backends, reading the header, the audio, the
// results and ending the process should add at most 0.1 s to the load.
//
// Each round runs the program once over five short clips (espeak/00-04.wav of
// the real-speech cache, or YORL_BENCH_SPEECH), as a user transcribing a few
// files does. The models are YORL_OVERHEAD_BENCH_MODELS (paths separated by
// ':'), real model files as scripts/get-model makes them; without it, a Whisper
// base of random weights at its real size is written and timed.
// YORL_BENCH_THREADS passes -t to the program.
//
// Prints, per file:
//   overhead.<file>  ms outside the transcription, less load_ms (target 100)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "paired.hpp"
#include "support/bench_models.hpp"
#include "support/real_speech_cache.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace yb = yorl::bench;

constexpr double kTargetMs = 100;

struct Run {
    bool ok = false;
    std::string out;  // the program's standard output
};

// The program with `args`, its standard output gathered; ok when it ends with 0.
Run run_cli(const std::vector<std::string>& args) {
    Run r;
    int fds[2];
    if (::pipe(fds) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buf[4096];
    ssize_t got = 0;
    while ((got = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(got));
    ::close(fds[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid) return r;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// One run's ms outside mel, encode and decode, less its load_ms; negative when the run failed.
double overhead_ms(const std::vector<std::string>& args) {
    Run r;
    const double wall = yb::seconds_of([&] { r = run_cli(args); });
    if (!r.ok) return -1;
    double inside = 0, load = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const auto t = nlohmann::json::parse(line).at("timings");
        inside += t.at("mel_ms").get<double>() + t.at("encode_ms").get<double>() + t.at("decode_ms").get<double>();
        load = t.at("load_ms").get<double>();
    }
    return wall * 1000 - inside - load;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::string part;
    for (std::istringstream in(s); std::getline(in, part, ':');)
        if (!part.empty()) out.push_back(part);
    return out;
}

}  // namespace

int main() {
    const std::string speech = transcribe::bench::real_speech_folder();
    std::vector<std::string> clips;
    for (int i = 0; i < 5; ++i) {
        const fs::path clip = fs::path(speech) / "espeak" / ("0" + std::to_string(i) + ".wav");
        if (std::error_code ec; !speech.empty() && fs::exists(clip, ec)) clips.push_back(clip.string());
    }
    if (clips.size() != 5) {
        std::fprintf(stderr, "no espeak clips: run the real-speech test once, or set YORL_BENCH_SPEECH\n");
        return 0;
    }
    std::vector<std::string> models = split(transcribe::bench::env_or("YORL_OVERHEAD_BENCH_MODELS", ""));
    if (models.empty()) {
        const std::string made = transcribe::bench::write_whisper_base();
        if (made.empty()) return 1;
        models.push_back(made);
    }
    const std::string threads = transcribe::bench::env_or("YORL_BENCH_THREADS", "");
    for (const std::string& model : models) {
        std::vector<std::string> args{CLI_BINARY, "-m", model, "-f", "json"};
        if (!threads.empty()) args.insert(args.end(), {"-t", threads});
        args.insert(args.end(), clips.begin(), clips.end());
        overhead_ms(args);  // the page cache warm, as a second run finds it
        std::vector<double> values;
        for (int r = 0, n = yb::rounds(); r < n; ++r) {
            const double v = overhead_ms(args);
            if (v < 0) {
                std::fprintf(stderr, "%s: transcribe-cli failed\n", model.c_str());
                return 1;
            }
            values.push_back(v);
        }
        yb::print_value("overhead." + fs::path(model).stem().string(), values, "ms", kTargetMs);
    }
    return 0;
}
