/*
 * Drains an AudioSource into one vector, turning any error or shortfall into failure.
 */
#include "cli/audio/reader.hpp"

namespace transcribe::cli {

std::expected<std::vector<float>, std::string> read_whole(const std::string& path, int32_t rate) {
    auto source = AudioSource::open(path, rate, kDefaultMaxSeconds);
    if (!source) return std::unexpected(source.error());
    std::vector<float> samples;
    for (;;) {
        auto got = source->read(size_t{1} << 20, samples);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
    }
    // Asked only after read has given 0, since the shortfall is known only at the end.
    if (auto short_by = source->shortfall()) return std::unexpected(*short_by);
    return samples;
}

}  // namespace transcribe::cli
