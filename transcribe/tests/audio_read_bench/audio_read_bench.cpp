// transcribe-cli's audio reader against FFmpeg's own program on the same
// libraries, `ffmpeg -i FILE -ac 1 -ar 16000 -f f32le -`: the same file to
// mono 16 kHz floats, in the same rounds, each run in a process of its own
// so that its peak resident memory is its alone.
//
// The files are speech as users have it: espeak-ng's sentences looped into a
// 20-minute FLAC and M4A and a 3-hour MP3, made once into
// YORL_BENCH_AUDIO_DIR (default: bench-audio beside the build's bin/).
//
// Prints, per file:
//   audio_read.<file>.time    our time / ffmpeg's (lower is better)
//   audio_read.<file>.rss_mb  our peak resident memory, and ffmpeg's as .ffmpeg_rss_mb
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/audio/reader.hpp"
#include "paired.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace yb = yorl::bench;

struct Run {
    double seconds = 0;
    double rss_mb = 0;
    bool ok = false;
};

Run finish(pid_t pid, double seconds) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) < 0) return {};
    return {seconds, static_cast<double>(usage.ru_maxrss) / 1024.0, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// A program with its output thrown away.
Run run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    Run r;
    const double t = yb::seconds_of([&] {
        if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) r = finish(pid, 0);
    });
    posix_spawn_file_actions_destroy(&actions);
    r.seconds = t;
    return r;
}

// Our reader, taking blocks as transcribe-cli does and dropping them; run as
// `--read FILE` in a process of its own, as ffmpeg is, so that both pay for
// loading FFmpeg's libraries.
int read_file(const std::string& path) {
    auto source = transcribe::cli::AudioSource::open(path, 16000, transcribe::cli::kDefaultMaxSeconds);
    if (!source) return 1;
    std::vector<float> block;
    for (;;) {
        block.clear();
        auto got = source->read(16000 * 29, block);
        if (!got) return 1;
        if (*got == 0) break;
    }
    return source->shortfall() ? 1 : 0;
}

bool make_file(const std::string& speech, const std::string& out, double seconds,
               const std::vector<std::string>& codec) {
    if (fs::exists(out)) return true;
    // Written under a name with the same extension, which tells ffmpeg the container.
    const std::string part = (fs::path(out).parent_path() / ("part." + fs::path(out).filename().string())).string();
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", "-1", "-i", speech,
                                  "-t", std::to_string(seconds)};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(part);
    std::fprintf(stderr, "making %s\n", out.c_str());
    if (!run_program(argv).ok) return false;
    fs::rename(part, out);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--read") return read_file(argv[2]);
    const char* dir_env = std::getenv("YORL_BENCH_AUDIO_DIR");
    const fs::path dir = dir_env ? fs::path(dir_env) : fs::path(YORL_BIN_DIR).parent_path() / "bench-audio";
    fs::create_directories(dir);
    // About a minute of sentences at 22.05 kHz; the files below resample it as a recorder would.
    const std::string speech = (dir / "speech.wav").string();
    if (!fs::exists(speech)) {
        std::string text;
        for (int i = 0; i < 6; ++i)
            text += "The meeting starts at nine, and everyone brings the notes from last week. "
                    "We will talk about the budget, the schedule and the new office. "
                    "Please send your questions before Friday, so that we can answer them in time. ";
        if (!run_program({"espeak-ng", "-w", speech + ".part", text}).ok) {
            std::fprintf(stderr, "audio_read_bench: espeak-ng failed\n");
            return 1;
        }
        fs::rename(speech + ".part", speech);
    }
    struct File {
        const char* name;
        double seconds;
        std::vector<std::string> codec;
    };
    const File files[] = {
        {"20min.flac", 20 * 60, {"-ar", "44100", "-ac", "2", "-c:a", "flac"}},
        {"20min.m4a", 20 * 60, {"-ar", "48000", "-ac", "1", "-c:a", "aac", "-b:a", "96k"}},
        {"3h.mp3", 3 * 3600, {"-ar", "44100", "-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"}},
    };
    const int rounds = yb::rounds(3);
    for (const File& f : files) {
        const std::string path = (dir / f.name).string();
        if (!make_file(speech, path, f.seconds, f.codec)) {
            std::fprintf(stderr, "audio_read_bench: cannot make %s\n", path.c_str());
            return 1;
        }
        std::vector<double> ratios, ours_mb, theirs_mb;
        for (int r = 0; r < rounds; ++r) {
            Run ours, theirs;
            const auto baseline = [&] {
                theirs = run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-ac", "1", "-ar", "16000", "-f",
                                      "f32le", "-"});
            };
            const auto subject = [&] { ours = run_program({"/proc/self/exe", "--read", path}); };
            if (r % 2 == 0) {
                baseline();
                subject();
            } else {
                subject();
                baseline();
            }
            if (!ours.ok || !theirs.ok) {
                std::fprintf(stderr, "audio_read_bench: %s did not read whole\n", f.name);
                return 1;
            }
            ratios.push_back(ours.seconds / theirs.seconds);
            ours_mb.push_back(ours.rss_mb);
            theirs_mb.push_back(theirs.rss_mb);
        }
        const std::string name = std::string("audio_read.") + f.name;
        yb::print_ratio(name + ".time", ratios, 0);
        yb::print_value(name + ".rss_mb", ours_mb, "MB", 0);
        yb::print_value(name + ".ffmpeg_rss_mb", theirs_mb, "MB", 0);
    }
    return 0;
}
