// Ogg's pages, read apart from libsndfile: whether the stream's last page is
// there, the sample count it ends on, and the damaged pages ahead of the
// decoder, which libsndfile would skip without a word and so pull every
// later time earlier.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/audio_bytes.hpp"

namespace transcribe::cli {

struct OggEnd {
    bool unfinished = true;          // no end-of-stream page, or a last page cut short
    std::optional<int64_t> granule;  // the last whole page's sample count
};

OggEnd read_ogg_end(const AudioBytes& bytes);

struct OggHole {
    int64_t at = 0;                 // the first page that is not whole
    std::optional<int64_t> resume;  // the next whole page of the same stream
};

// Checks pages in order, ahead of the decoder.
class OggPages {
public:
    explicit OggPages(const AudioBytes& bytes) : bytes_(&bytes) {}
    // Checks the pages that start before `offset`; the first hole among them.
    std::optional<OggHole> check_to(int64_t offset);
    // Goes on from a page after a hole.
    void resume_at(int64_t offset) { at_ = offset; }
    // The first page of audio, past the header pages (once check_to has passed it).
    int64_t audio_start() const { return audio_start_; }

private:
    const AudioBytes* bytes_;
    int64_t at_ = 0;
    int64_t audio_start_ = -1;
    int64_t headers_end_ = 0;  // past the pages that hold only the codec's headers
    std::optional<uint32_t> serial_;
};

}  // namespace transcribe::cli
