// transcribe-cli: audio files in, their words out.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/audio.hpp"
#include "cli/engine.hpp"
#include "cli/formats.hpp"
#include "cli/output.hpp"
#include "cli/utf8.hpp"

namespace {

using namespace transcribe::cli;

constexpr int kFailed = 1, kBadArguments = 2;
constexpr double kQuietUpTo = 30.0;  // seconds of audio that get no progress lines

void fail_line(const std::string& name, const std::string& message) {
    std::fprintf(stderr, "transcribe-cli: %s: %s\n", valid_utf8(name).c_str(), message.c_str());
}

int run(const Options& options) {
    auto engine = Engine::open(options);
    if (!engine) {
        fail_line(options.model, engine.error());
        return kFailed;
    }
    Output out(options.out);
    bool failed = false, any = false;
    for (const std::string& file : options.files) {
        auto audio = read_audio(file, engine->sample_rate());
        if (!audio) {
            fail_line(file, audio.error());
            failed = true;
            continue;
        }
        const Progress progress = [&](double done, double total) {
            if (total <= kQuietUpTo) return;
            std::fprintf(stderr, "transcribe-cli: %s: %.1f of %.1f s (%d%%)\n", valid_utf8(file).c_str(), done, total,
                         static_cast<int>(100.0 * done / total));
        };
        auto result = engine->transcribe(file, audio->samples, progress);
        if (!result) {
            fail_line(file, result.error());
            failed = true;
            continue;
        }
        any = true;
        if (auto w = out.add(render(*result, options.format, options.timestamps)); !w) {
            fail_line(file, w.error());
            return kFailed;
        }
    }
    // A named output is left as it was when no file gave a result.
    if (any) {
        if (auto w = out.finish(); !w) {
            fail_line(options.out, w.error());
            return kFailed;
        }
    }
    return failed ? kFailed : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const auto options = parse_args(args);
    if (!options) {
        std::fprintf(stderr, "transcribe-cli: %s\n%s\n", options.error().c_str(), kUsage);
        return kBadArguments;
    }
    if (options->help) {
        std::printf("%s\n", kUsage);
        return 0;
    }
    return run(*options);
}
