/*
 * Parses a legacy Whisper file and later copies its weights, in two passes over the same path.
 * read_whisper_bin walks the file from front to back (magic, header, mel filters, vocabulary,
 * tensor records) and notes only the position and size of each weight payload. load_tensor_data
 * then reopens the path and copies those ranges into tensors whose backend memory already exists,
 * so the file has to stay unchanged in between.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/checked.hpp"
#include "core/log.hpp"
#include "ggml-backend.h"
#include "whisper/legacy.hpp"

namespace transcribe::legacy_bin {
namespace {

constexpr const char* kWho = "whisper-bin";
constexpr int32_t kEnglishVocab = 51864;
// Widths past this would overflow the feed-forward size; no release is near it.
constexpr int32_t kMaxState = 1 << 16;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A format must begin with %s, since kWho is passed as its first argument.
transcribe_status fail(const char* format, auto... args) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, format, kWho, args...);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

bool read_i32(std::FILE* f, int32_t& v) { return std::fread(&v, sizeof(v), 1, f) == 1; }

// Lists the types accepted from a file; other ggml types are refused here even if tensor_nbytes
// could size them.
bool known_type(int32_t t) {
    switch (t) {
        case GGML_TYPE_F32: case GGML_TYPE_F16: case GGML_TYPE_Q4_0: case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1: case GGML_TYPE_Q8_0: case GGML_TYPE_Q2_K: case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K: case GGML_TYPE_Q8_K: case GGML_TYPE_BF16:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Size is elements / block size x bytes per block. F16 with shape 512 x 4 gives 2048 x 2 = 4096
// bytes; Q4_0, which packs 32 elements into 18 bytes, gives 72 for 64 x 2. Q4_0 rows of 16 give 0
// even when two of them add up to a full block.
uint64_t tensor_nbytes(uint32_t type, const int64_t ne[4]) {
    if (type >= GGML_TYPE_COUNT) return 0;
    const auto n = checked::product(ne[0], ne[1], ne[2], ne[3]);
    const int64_t blck = ggml_blck_size(static_cast<ggml_type>(type));
    // Rows must hold whole blocks, or ggml could not lay the tensor out.
    if (!n || blck < 1 || *n % blck != 0 || ne[0] % blck != 0) return 0;
    const auto size = checked::mul(static_cast<int64_t>(ggml_type_size(static_cast<ggml_type>(type))), *n / blck);
    return size ? static_cast<uint64_t>(*size) : 0;
}

bool is_known_geometry(int32_t n_vocab, int32_t n_audio_ctx, int32_t n_audio_state, int32_t n_audio_head,
                       int32_t n_audio_layer, int32_t n_text_ctx, int32_t n_text_state, int32_t n_text_head,
                       int32_t n_text_layer, int32_t n_mels, int32_t file_type) {
    // heads >= 1 is tested before the remainder to avoid dividing by zero. A width of 384 passes
    // with 6 heads and fails with 5.
    auto width_ok = [](int32_t state, int32_t heads) {
        return state >= 1 && state <= kMaxState && heads >= 1 && state % heads == 0;
    };
    // These are ranges, not a list of models, so unusual sizes inside them pass. Only the
    // remainder of file_type counts: 2007 is checked as 7 and passes, 31 fails.
    return n_vocab >= kEnglishVocab && n_audio_ctx >= 1 && n_audio_ctx <= 4096 &&
           width_ok(n_audio_state, n_audio_head) && n_audio_layer >= 1 && n_audio_layer <= 64 && n_text_ctx >= 1 &&
           n_text_ctx <= 4096 && width_ok(n_text_state, n_text_head) && n_text_layer >= 1 && n_text_layer <= 64 &&
           (n_mels == 80 || n_mels == 128) && file_type % 1000 >= 0 && file_type % 1000 <= 30;
}

// Returns OK only when the file ends exactly on a tensor boundary. On a parse failure out keeps
// what was read so far, so use it only after OK.
transcribe_status read_whisper_bin(const char* path, WhisperBinFile& out) {
    out = WhisperBinFile{};
    if (path == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    struct stat st {};
    // A failed stat is reported as not found; a path that exists but cannot be opened gives a load
    // error instead.
    if (::stat(path, &st) != 0) return TRANSCRIBE_STATUS_FILE_NOT_FOUND;
    out.path = path;
    File f(std::fopen(path, "rb"));
    if (!f) return fail("%s: failed to open %s", path);
    // A seek past the end succeeds, so payloads are checked against the length.
    if (fseeko(f.get(), 0, SEEK_END) != 0) return fail("%s: failed to open %s", path);
    const uint64_t file_size = static_cast<uint64_t>(ftello(f.get()));
    fseeko(f.get(), 0, SEEK_SET);

    uint32_t magic = 0;
    if (std::fread(&magic, sizeof(magic), 1, f.get()) != 1) return fail("%s: short read on magic");
    if (magic != kMagic) return fail("%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", magic, kMagic);

    // Pointer order is the field order in the file, so moving an entry would put values into the
    // wrong fields. Integers are taken in host byte order.
    int32_t* header[] = {&out.n_vocab,      &out.n_audio_ctx,  &out.n_audio_state, &out.n_audio_head,
                         &out.n_audio_layer, &out.n_text_ctx,   &out.n_text_state,  &out.n_text_head,
                         &out.n_text_layer,  &out.n_mels,       &out.file_type};
    for (int32_t* v : header) {
        if (!read_i32(f.get(), *v)) return fail("%s: short read on hparams");
    }
    if (!is_known_geometry(out.n_vocab, out.n_audio_ctx, out.n_audio_state, out.n_audio_head, out.n_audio_layer,
                           out.n_text_ctx, out.n_text_state, out.n_text_head, out.n_text_layer, out.n_mels,
                           out.file_type)) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
                   "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                   "n_vocab=%d) — refusing to load as Whisper",
                   kWho, out.n_audio_layer, out.n_text_layer, out.n_mels, out.n_vocab);
        return TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE;
    }
    out.multilingual = out.n_vocab > kEnglishVocab;
    // 51865 gives 99 languages and 51866 gives 100. The English 51864 also gives 99, which build
    // ignores because it looks at multilingual first.
    out.n_langs = out.n_vocab - 51765 - (out.multilingual ? 1 : 0);

    if (!read_i32(f.get(), out.filter_n_mel) || !read_i32(f.get(), out.filter_n_fft))
        return fail("%s: short read on mel filter dims");
    if (out.filter_n_mel != out.n_mels)
        return fail("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", out.filter_n_mel, out.n_mels);
    if (out.filter_n_mel <= 0 || out.filter_n_fft <= 0)
        return fail("%s: invalid mel filter dims n_mel=%d n_fft=%d", out.filter_n_mel, out.filter_n_fft);
    if (out.filter_n_fft != 201)
        return fail("%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
                    out.filter_n_fft);
    out.filters.resize(static_cast<size_t>(out.filter_n_mel) * 201);
    if (std::fread(out.filters.data(), sizeof(float), out.filters.size(), f.get()) != out.filters.size())
        return fail("%s: short read on mel filterbank (%zu floats)", out.filters.size());

    int32_t n_tokens = 0;
    if (!read_i32(f.get(), n_tokens)) return fail("%s: short read on vocab count");
    // The list may be shorter than n_vocab, but at most 64 entries longer. The sum is done in 64
    // bits so that a large n_vocab cannot overflow it.
    if (n_tokens < 1 || static_cast<int64_t>(n_tokens) > static_cast<int64_t>(out.n_vocab) + 64)
        return fail("%s: implausible vocab count %d (hparams n_vocab=%d)", n_tokens, out.n_vocab);
    // Every token takes at least its 4-byte length, so a damaged count cannot size the list
    // beyond what the file holds.
    const uint64_t pos = static_cast<uint64_t>(ftello(f.get()));
    // With 400 bytes left, at most 100 slots are reserved. The test on pos keeps the subtraction
    // from wrapping.
    const uint64_t room = pos < file_size ? (file_size - pos) / 4 : 0;
    out.tokens.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n_tokens), room)));
    for (int32_t i = 0; i < n_tokens; ++i) {
        uint32_t len = 0;
        if (std::fread(&len, sizeof(len), 1, f.get()) != 1) return fail("%s: short read on vocab token %d length", i);
        if (len > 1024) return fail("%s: vocab token %d claims absurd length %u", i, len);
        // len counts raw bytes. A zero length still adds an empty token, which keeps the tokens
        // after it at their index.
        std::string piece(len, '\0');
        if (len > 0 && std::fread(piece.data(), 1, len, f.get()) != len)
            return fail("%s: short read on vocab token %d body", i);
        out.tokens.push_back(std::move(piece));
    }

    for (;;) {
        int32_t head[3];
        const size_t got = std::fread(head, 1, sizeof(head), f.get());
        // The format has no tensor count, so a clean end is zero bytes read plus end of file.
        // Getting 1 to 11 bytes means the 12-byte record header was cut off.
        if (got == 0 && std::feof(f.get())) {
            if (out.tensors.empty()) return fail("%s: file declares no tensors");
            return TRANSCRIBE_STATUS_OK;
        }
        if (got != sizeof(head)) return fail("%s: truncated tensor header (after %zu tensors)", out.tensors.size());
        BinTensor t;
        t.n_dims = head[0];
        const int32_t name_len = head[1];
        const int32_t type = head[2];
        if (t.n_dims < 1 || t.n_dims > 4) return fail("%s: tensor n_dims=%d out of range", t.n_dims);
        if (name_len < 1 || name_len > 256) return fail("%s: tensor name_len=%d out of range", name_len);
        if (!known_type(type)) return fail("%s: unknown ttype %d", type);
        t.type = static_cast<uint32_t>(type);
        for (int32_t d = 0; d < t.n_dims; ++d) {
            int32_t v = 0;
            if (!read_i32(f.get(), v)) return fail("%s: truncated tensor dims");
            if (v < 1) return fail("%s: tensor dim ne[%d]=%d non-positive", d, v);
            // Dimensions the file does not give stay at 1, so a product over all four is still
            // right.
            t.ne[d] = v;
        }
        t.name.assign(static_cast<size_t>(name_len), '\0');
        if (std::fread(t.name.data(), 1, t.name.size(), f.get()) != t.name.size())
            return fail("%s: truncated tensor name");
        t.nbytes = tensor_nbytes(t.type, t.ne);
        if (t.nbytes == 0) {
            return fail("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                        t.name.c_str(), ggml_type_name(static_cast<ggml_type>(t.type)), static_cast<long long>(t.ne[0]),
                        static_cast<long long>(t.ne[1]), static_cast<long long>(t.ne[2]), static_cast<long long>(t.ne[3]));
        }
        // The payload starts right after the name. Only its position is kept, and the seek below
        // skips to the next record.
        t.offset = static_cast<uint64_t>(ftello(f.get()));
        // Testing nbytes first keeps the subtraction from wrapping. In a 1000-byte file a 200-byte
        // payload may start at 800 but not at 801.
        const bool past_end = t.nbytes > file_size || t.offset > file_size - t.nbytes;
        if (past_end || fseeko(f.get(), static_cast<off_t>(t.nbytes), SEEK_CUR) != 0) {
            return fail("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
                        t.name.c_str(), static_cast<unsigned long long>(t.offset),
                        static_cast<unsigned long long>(t.nbytes));
        }
        out.tensors.push_back(std::move(t));
    }
}

// The destination tensors must already have backend memory. On failure earlier slots have been
// written and later ones have not, so the caller has to discard the whole set.
transcribe_status load_tensor_data(const WhisperBinFile& file, const std::vector<StreamSlot>& slots, const char* who) {
    File f(std::fopen(file.path.c_str(), "rb"));
    if (!f) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: failed to reopen %s for tensor data", who, file.path.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    std::vector<unsigned char> scratch;
    for (const StreamSlot& s : slots) {
        if (s.tensor == nullptr) {
            log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: stream slot has null dst tensor", who);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        const size_t want = ggml_nbytes(s.tensor);
        // s.nbytes comes from the shape in the file and want from the tensor ggml built; equal
        // sizes mean the copy fills the tensor exactly.
        if (want != s.nbytes) {
            log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)",
                       who, ggml_get_name(s.tensor), static_cast<unsigned long long>(s.nbytes), want);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // The buffer is shared by the slots and only grows, so it ends at the size of the largest
        // tensor.
        if (scratch.size() < want) scratch.resize(want);
        // Slots come in mapping order, not file order, so each one seeks from the start of the
        // file.
        if (fseeko(f.get(), static_cast<off_t>(s.offset), SEEK_SET) != 0) {
            log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: seek failed for tensor \"%s\"", who, ggml_get_name(s.tensor));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        if (std::fread(scratch.data(), 1, want, f.get()) != want) {
            log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: short read for tensor \"%s\"", who, ggml_get_name(s.tensor));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // Goes through the backend because the tensor may live in device memory that fread cannot
        // write to.
        ggml_backend_tensor_set(s.tensor, scratch.data(), 0, want);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::legacy_bin
