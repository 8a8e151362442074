/*
 * Turns a parsed legacy Whisper file into a ready WhisperModel. load_legacy_bin reads the file's
 * index, then build derives token ids, hyperparameters and vocabulary from the header, declares a
 * ggml tensor for each stored one under its canonical name, allocates them on the chosen backend
 * and streams the payloads in. A Mapper carries the state of the renaming step. The order is
 * strict: tensors are declared before the backend buffer exists, and the buffer exists before
 * bytes are copied. A missing, duplicate or leftover tensor fails the load.
 */
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <unordered_map>
#include <unordered_set>

#include "core/large_pages.hpp"
#include "core/log.hpp"
#include "whisper/arch.hpp"
#include "whisper/legacy.hpp"
#include "whisper/model.hpp"

namespace transcribe::whisper {
namespace {

using legacy_bin::BinTensor;
using legacy_bin::StreamSlot;
using legacy_bin::WhisperBinFile;

constexpr const char* kBinWho = "whisper-bin";

// Position is meaning here: entry i belongs to token id 50259 + i, so an insertion shifts the
// languages after it. A vocabulary of 51865 uses the first 99 entries, because 50358 is then the
// translate token; 51866 uses all 100 and "yue" takes 50358.
constexpr const char* kLanguages[100] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

// Text token ids only. The control ids that are suppressed as well depend on the vocabulary size,
// so legacy_suppress_tokens appends them.
constexpr int32_t kSuppressMultilingual[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,
    1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,
    10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675,
    22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};

// The English vocabulary numbers its text tokens differently, so neither list can stand in for the
// other.
constexpr int32_t kSuppressEnglish[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,   930,   1058,  1220,  1267,
    1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,  5299,
    5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791,
    17992, 19203, 19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};

// Control token ids of one vocabulary. after_transcribe is only suppressed and gets no text in the
// tokenizer. ts_begin is the id of timestamp 0.00; later timestamps count up from it.
struct SpecialIds {
    int32_t eot, sot, translate, transcribe, after_transcribe, prev, nospeech, notimestamps, ts_begin;
};

// The English vocabulary is fixed, so its ids are constants. In the multilingual one a varying
// number of language tokens sits between sot and translate, so the ids after them are counted back
// from the end.
SpecialIds special_ids(bool multilingual, int32_t V) {
    if (!multilingual) return {50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363};
    // With V = 51865 translate is 50358 and ts_begin 50364; with 51866 both are one higher. The
    // 1501 timestamps end exactly at V - 1.
    return {50257, 50258, V - 1507, V - 1506, V - 1505, V - 1504, V - 1503, V - 1502, V - 1501};
}

std::string variant_name(const WhisperBinFile& f) {
    std::string name;
    switch (f.n_audio_layer) {
        case 4: name = "whisper-tiny"; break;
        case 6: name = "whisper-base"; break;
        case 12: name = "whisper-small"; break;
        case 24: name = "whisper-medium"; break;
        case 32:
            // Three models share 32 encoder layers. Decoder depth is tested first because the
            // turbo model also has 128 mel bins and would otherwise be named large-v3.
            name = f.n_text_layer == 4 ? "whisper-large-v3-turbo" : f.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
            break;
        default: name = "whisper"; break;
    }
    return f.multilingual ? name : name + ".en";
}

// Working state of one build call. file and ctx are borrowed, and index points into file.tensors,
// so that vector must not change while a Mapper is in use.
struct Mapper {
    const WhisperBinFile& file;
    std::unordered_map<std::string, const BinTensor*> index;
    ggml_context* ctx;
    std::vector<StreamSlot> slots;
    // Legacy names already mapped, compared with the file's list at the end to detect leftovers.
    std::unordered_set<std::string> consumed;
};

// Legacy name first, canonical name second; each entry is required. No separate output projection
// is listed, which matches the tied word embeddings set in fill_hparams.
const char* kGlobalMap[][2] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight"}, {"encoder.conv1.weight", "enc.conv.0.weight"},
    {"encoder.conv1.bias", "enc.conv.0.bias"},               {"encoder.conv2.weight", "enc.conv.1.weight"},
    {"encoder.conv2.bias", "enc.conv.1.bias"},               {"encoder.ln_post.weight", "enc.final_norm.weight"},
    {"encoder.ln_post.bias", "enc.final_norm.bias"},         {"decoder.positional_embedding", "dec.pos_emb.weight"},
    {"decoder.token_embedding.weight", "dec.token_embd.weight"}, {"decoder.ln.weight", "dec.final_norm.weight"},
    {"decoder.ln.bias", "dec.final_norm.bias"},
};

// Suffixes for one encoder block, joined in build to a prefix that holds the layer number. The key
// projection has no bias, so a file that carries one ends with a leftover tensor and is refused.
// The row count, 15, is also the encoder factor in build's context size.
const char* kEncoderMap[][2] = {
    {"attn_ln.weight", "norm_attn.weight"}, {"attn_ln.bias", "norm_attn.bias"},   {"attn.query.weight", "attn.q.weight"},
    {"attn.query.bias", "attn.q.bias"},     {"attn.key.weight", "attn.k.weight"}, {"attn.value.weight", "attn.v.weight"},
    {"attn.value.bias", "attn.v.bias"},     {"attn.out.weight", "attn.out.weight"}, {"attn.out.bias", "attn.out.bias"},
    {"mlp_ln.weight", "norm_ffn.weight"},   {"mlp_ln.bias", "norm_ffn.bias"},     {"mlp.0.weight", "ffn.fc1.weight"},
    {"mlp.0.bias", "ffn.fc1.bias"},         {"mlp.2.weight", "ffn.fc2.weight"},   {"mlp.2.bias", "ffn.fc2.bias"},
};

// Here attn is self-attention and cross_attn attends to the encoder output. The 24 rows are the
// decoder factor in build's context size.
const char* kDecoderMap[][2] = {
    {"attn_ln.weight", "norm_self.weight"},
    {"attn_ln.bias", "norm_self.bias"},
    {"attn.query.weight", "self_attn.q.weight"},
    {"attn.query.bias", "self_attn.q.bias"},
    {"attn.key.weight", "self_attn.k.weight"},
    {"attn.value.weight", "self_attn.v.weight"},
    {"attn.value.bias", "self_attn.v.bias"},
    {"attn.out.weight", "self_attn.out.weight"},
    {"attn.out.bias", "self_attn.out.bias"},
    {"cross_attn_ln.weight", "norm_cross.weight"},
    {"cross_attn_ln.bias", "norm_cross.bias"},
    {"cross_attn.query.weight", "cross_attn.q.weight"},
    {"cross_attn.query.bias", "cross_attn.q.bias"},
    {"cross_attn.key.weight", "cross_attn.k.weight"},
    {"cross_attn.value.weight", "cross_attn.v.weight"},
    {"cross_attn.value.bias", "cross_attn.v.bias"},
    {"cross_attn.out.weight", "cross_attn.out.weight"},
    {"cross_attn.out.bias", "cross_attn.out.bias"},
    {"mlp_ln.weight", "norm_ffn.weight"},
    {"mlp_ln.bias", "norm_ffn.bias"},
    {"mlp.0.weight", "ffn.fc1.weight"},
    {"mlp.0.bias", "ffn.fc1.bias"},
    {"mlp.2.weight", "ffn.fc2.weight"},
    {"mlp.2.bias", "ffn.fc2.bias"},
};

}  // namespace

// Declares one tensor and queues its payload copy; no weight data moves here. Type and shape are
// taken from the file and are not compared with the hyperparameters at this point.
transcribe_status map_legacy_tensor(Mapper& m, const char* legacy, const char* canonical, bool flatten) {
    const auto it = m.index.find(legacy);
    if (it == m.index.end()) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
                   "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model", kBinWho,
                   legacy, canonical);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const BinTensor& b = *it->second;
    ggml_tensor* t = nullptr;
    // Flattening keeps the element count and the bytes but drops extra axes: a bias stored as 1 x
    // 512 becomes a vector of 512.
    if (flatten) {
        t = ggml_new_tensor_1d(m.ctx, static_cast<ggml_type>(b.type), b.ne[0] * b.ne[1] * b.ne[2] * b.ne[3]);
    } else {
        t = ggml_new_tensor(m.ctx, static_cast<ggml_type>(b.type), b.n_dims, b.ne);
    }
    if (t == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: ggml_new_tensor failed for \"%s\"", kBinWho, canonical);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_set_name(t, canonical);
    m.slots.push_back({t, b.offset, b.nbytes});
    m.consumed.insert(legacy);
    return TRANSCRIBE_STATUS_OK;
}

// Both patterns serve as printf formats with one %d, so table entries must not contain a percent
// sign. With layer 3, "encoder.blocks.%d.mlp.0.weight" finds "encoder.blocks.3.mlp.0.weight" and
// maps it to "enc.blocks.3.ffn.fc1.weight".
transcribe_status map_legacy_layer_tensor(Mapper& m, const char* legacy_pattern, const char* canonical_pattern,
                                          int layer) {
    char legacy[160], canonical[160];
    std::snprintf(legacy, sizeof(legacy), legacy_pattern, layer);
    std::snprintf(canonical, sizeof(canonical), canonical_pattern, layer);
    return map_legacy_tensor(m, legacy, canonical, false);
}

// Joins the fixed text ids with the control ids that follow from the vocabulary size. The
// end-of-text and no-timestamps ids are not part of the result.
std::vector<int32_t> legacy_suppress_tokens(bool multilingual, int32_t n_vocab) {
    std::vector<int32_t> out;
    if (multilingual) {
        out.assign(std::begin(kSuppressMultilingual), std::end(kSuppressMultilingual));
    } else {
        out.assign(std::begin(kSuppressEnglish), std::end(kSuppressEnglish));
    }
    const SpecialIds ids = special_ids(multilingual, n_vocab);
    out.insert(out.end(), {ids.sot, ids.translate, ids.transcribe, ids.after_transcribe, ids.prev, ids.nospeech});
    return out;
}

// Divides by n rather than n - 1, which makes the window periodic: for n = 400, w[0] is 0, w[100]
// is 0.5 and w[200] is 1, and the zero that closes the cycle at index 400 is not stored. Zero or
// negative n gives an empty vector.
std::vector<float> hann_periodic_window(int32_t n) {
    std::vector<float> w(static_cast<size_t>(n > 0 ? n : 0));
    for (int32_t i = 0; i < n; ++i) w[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / n)));
    return w;
}

namespace {

void fill_hparams(WhisperHParams& hp, const WhisperBinFile& f, const SpecialIds& ids) {
    hp = WhisperHParams{};
    hp.enc_n_layers = f.n_audio_layer;
    hp.enc_d_model = f.n_audio_state;
    hp.enc_n_heads = f.n_audio_head;
    // The header has no feed-forward width; Whisper uses four times the model width, so 384 gives
    // 1536.
    hp.enc_ffn_dim = 4 * f.n_audio_state;
    hp.enc_num_mel_bins = f.n_mels;
    hp.enc_max_source_positions = f.n_audio_ctx;
    hp.enc_activation = "gelu";
    hp.dec_n_layers = f.n_text_layer;
    hp.dec_d_model = f.n_text_state;
    hp.dec_n_heads = f.n_text_head;
    hp.dec_ffn_dim = 4 * f.n_text_state;
    hp.dec_max_target_positions = f.n_text_ctx;
    hp.dec_vocab_size = f.n_vocab;
    hp.dec_activation = "gelu";
    hp.tie_word_embeddings = true;
    hp.scale_embedding = false;
    hp.decoder_start_token_id = hp.sot_token_id = ids.sot;
    hp.no_timestamps_token_id = ids.notimestamps;
    // English models have no task choice, so -1 replaces the numbers that special_ids returns for
    // these two.
    hp.transcribe_token_id = f.multilingual ? ids.transcribe : -1;
    hp.translate_token_id = f.multilingual ? ids.translate : -1;
    hp.prev_sot_token_id = ids.prev;
    hp.suppress_tokens = legacy_suppress_tokens(f.multilingual, f.n_vocab);
    hp.begin_suppress_tokens = {220, ids.eot};
    hp.frontend_type = "mel";
    hp.num_mels = f.n_mels;
    hp.sample_rate = 16000;
    // Gives 400 / 2 + 1 = 201 frequency bins, the one filterbank width the reader accepts.
    hp.n_fft = 400;
    hp.win_length = 400;
    hp.hop_length = 160;
    hp.window = "hann_periodic";
    hp.normalize = "whisper_logmel";
    hp.dither = 0.0f;
    hp.pre_emphasis = 0.0f;
    hp.f_min = 0.0f;
    hp.f_max = 8000.0f;
    hp.pad_mode = "reflect";
    hp.center = true;
    hp.mel_norm = "slaney";
    hp.chunk_length = 30;
    // 30 s at 16000 samples per second; a hop of 160 turns that into the 3000 frames below.
    hp.n_samples = 480000;
    hp.nb_max_frames = 3000;
    hp.lang_detect = f.multilingual;
    hp.translate = f.multilingual;
    hp.timestamps = true;
}

transcribe_status fill_tokenizer(Tokenizer& tok, const WhisperBinFile& f, const SpecialIds& ids, int32_t n_langs) {
    if (transcribe_status st = tok.set_vocab(f.tokens, -1, ids.eot, ids.eot, -1); st != TRANSCRIBE_STATUS_OK) return st;
    tok.add_special_token("<|endoftext|>", ids.eot);
    tok.add_special_token("<|startoftranscript|>", ids.sot);
    tok.add_special_token("<|startofprev|>", ids.prev);
    tok.add_special_token("<|nospeech|>", ids.nospeech);
    tok.add_special_token("<|notimestamps|>", ids.notimestamps);
    if (f.multilingual) {
        tok.add_special_token("<|translate|>", ids.translate);
        tok.add_special_token("<|transcribe|>", ids.transcribe);
        for (int32_t i = 0; i < n_langs; ++i) {
            // Language ids directly follow sot, in table order, so "<|en|>" is 50259. build caps
            // n_langs at 100, which keeps the index inside kLanguages.
            tok.add_special_token(std::string("<|") + kLanguages[i] + "|>", ids.sot + 1 + i);
        }
    }
    char text[32];
    // Both ends are included: steps of 0.02 s run from "<|0.00|>" at ts_begin to "<|30.00|>" at
    // ts_begin + 1500.
    for (int32_t i = 0; i <= 1500; ++i) {
        std::snprintf(text, sizeof(text), "<|%.2f|>", i * 0.02);
        tok.add_special_token(text, ids.ts_begin + i);
    }
    return TRANSCRIBE_STATUS_OK;
}

// Fills m step by step and returns at the first failure, leaving it half built; load_legacy_bin
// then discards it.
transcribe_status build(WhisperModel& m, const WhisperBinFile& f, const transcribe_model_load_params* params) {
    const SpecialIds ids = special_ids(f.multilingual, f.n_vocab);
    const int32_t n_langs = f.multilingual ? std::min(f.n_langs, 100) : 0;
    m.arch = &arch_ops();
    m.variant = variant_name(f);
    m.backend_name.clear();
    fill_hparams(m.hparams, f, ids);
    if (transcribe_status st = fill_tokenizer(m.tokenizer_, f, ids, n_langs); st != TRANSCRIBE_STATUS_OK) return st;

    set_capability_defaults(m);
    // Applied after the defaults so that these two values stand.
    if (!f.multilingual) {
        m.capabilities.lang_detect = false;
        m.capabilities.translate = false;
    }
    if (f.multilingual) {
        for (int32_t i = 0; i < n_langs; ++i) {
            m.languages.emplace_back(kLanguages[i]);
            // 50259 is sot + 1, the same numbering fill_tokenizer uses.
            m.language_token_ids.push_back(50259 + i);
        }
    } else {
        m.languages = {"en"};
    }
    m.set_languages(m.languages);

    // Upper bound on the tensors declared below: the block tables, 11 global tensors and 2 for the
    // frontend, with 98 to spare. A model with 4 + 4 layers reserves 267 and uses 169.
    const size_t n_tensors = static_cast<size_t>(15 * f.n_audio_layer + 24 * f.n_text_layer + 111);
    // The last field turns allocation off, so the context holds only tensor headers and the data
    // gets its memory from the backend later.
    ggml_init_params ip{n_tensors * ggml_tensor_overhead(), nullptr, true};
    m.weights_ctx.reset(ggml_init(ip));
    if (m.weights_ctx == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    Mapper mp{f, {}, m.weights_ctx.get(), {}, {}};
    for (const BinTensor& t : f.tensors) {
        // Unique names also make the later comparison of consumed with the file's tensor count
        // valid.
        if (!mp.index.emplace(t.name, &t).second) {
            log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: duplicate tensor \"%s\" in .bin", kBinWho, t.name.c_str());
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    const WhisperHParams& hp = m.hparams;
    // These two are not in the file's tensor list, but they are declared in the same context so
    // that the single backend allocation covers them.
    ggml_tensor* bank = ggml_new_tensor_2d(m.weights_ctx.get(), GGML_TYPE_F32, hp.n_fft / 2 + 1, hp.num_mels);
    ggml_tensor* window = ggml_new_tensor_1d(m.weights_ctx.get(), GGML_TYPE_F32, hp.n_fft);
    ggml_set_name(bank, "frontend.mel_filterbank");
    ggml_set_name(window, "frontend.window");

    for (const auto& [legacy, canonical] : kGlobalMap) {
        const bool flatten = std::string(canonical) == "enc.conv.0.bias" || std::string(canonical) == "enc.conv.1.bias";
        if (transcribe_status st = map_legacy_tensor(mp, legacy, canonical, flatten); st != TRANSCRIBE_STATUS_OK)
            return st;
    }
    auto map_blocks = [&](int n_layers, const auto& table, const char* legacy_prefix,
                          const char* canonical_prefix) -> transcribe_status {
        for (int l = 0; l < n_layers; ++l) {
            for (const auto& [legacy, canonical] : table) {
                const std::string lp = std::string(legacy_prefix) + legacy;
                const std::string cp = std::string(canonical_prefix) + canonical;
                if (transcribe_status st = map_legacy_layer_tensor(mp, lp.c_str(), cp.c_str(), l);
                    st != TRANSCRIBE_STATUS_OK)
                    return st;
            }
        }
        return TRANSCRIBE_STATUS_OK;
    };
    if (transcribe_status st = map_blocks(f.n_audio_layer, kEncoderMap, "encoder.blocks.%d.", "enc.blocks.%d.");
        st != TRANSCRIBE_STATUS_OK)
        return st;
    if (transcribe_status st = map_blocks(f.n_text_layer, kDecoderMap, "decoder.blocks.%d.", "dec.blocks.%d.");
        st != TRANSCRIBE_STATUS_OK)
        return st;
    // consumed holds only names from the file, so a smaller count means leftovers. They are all
    // logged before the load fails, so one run shows the full list.
    if (mp.consumed.size() < f.tensors.size()) {
        for (const BinTensor& t : f.tensors) {
            if (mp.consumed.count(t.name) == 0) {
                log_printf(TRANSCRIBE_LOG_LEVEL_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it",
                           kBinWho, t.name.c_str());
            }
        }
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }

    if (transcribe_status st = bind_weights(m.weights_ctx.get(), hp, m.weights); st != TRANSCRIBE_STATUS_OK) return st;
    const uint32_t request = params != nullptr ? params->backend : 0;
    ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
    if (transcribe_status st = backend::select_model_backend(request, device, "whisper", m.selection);
        st != TRANSCRIBE_STATUS_OK)
        return st;
    m.backend_name = ggml_backend_name(m.selection.primary);
    m.primary_backend = m.selection.primary;
    // Gives storage to the tensors declared so far, bank and window included. One declared after
    // this line would have none.
    m.weights_buffer.reset(ggml_backend_alloc_ctx_tensors(m.weights_ctx.get(), m.selection.primary));
    if (m.weights_buffer == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", kBinWho);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    backend::hold_weights(m.weights_buffer.get());
    if (transcribe_status st = legacy_bin::load_tensor_data(f, mp.slots, "whisper"); st != TRANSCRIBE_STATUS_OK)
        return st;
    group_step_weights(m.weights);

    // Compares the filters read with the shape declared above; 80 mel bins give 80 x 201 floats,
    // or 64320 bytes. The copy below relies on both sizes being equal.
    const size_t bank_bytes = f.filters.size() * sizeof(float);
    if (bank_bytes != ggml_nbytes(bank)) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: mel filterbank size mismatch (have %zu bytes, expected %zu)", kBinWho,
                   bank_bytes, ggml_nbytes(bank));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(bank, f.filters.data(), 0, bank_bytes);
    const std::vector<float> hann = hann_periodic_window(hp.n_fft);
    if (hann.size() * sizeof(float) != ggml_nbytes(window)) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: hann window size mismatch (have %zu bytes, expected %zu)", kBinWho,
                   hann.size() * sizeof(float), ggml_nbytes(window));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(window, hann.data(), 0, hann.size() * sizeof(float));
    // The frontend gets the same filter and window values that were just copied to the backend, so
    // the two agree.
    return build_frontend(hp, f.filters, hann, m.frontend);
}

}  // namespace

// On success the caller owns *out. Clearing it before the argument check means a failed call
// leaves it null, even when path or params is null.
transcribe_status load_legacy_bin(const char* path, const transcribe_model_load_params* params, transcribe_model** out) {
    if (out != nullptr) *out = nullptr;
    if (path == nullptr || params == nullptr || out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t start = ggml_time_us();
    legacy_bin::WhisperBinFile file;
    if (transcribe_status st = legacy_bin::read_whisper_bin(path, file); st != TRANSCRIBE_STATUS_OK) return st;
    // Owned here until the very end, so an early return frees the partly built model.
    auto m = std::make_unique<WhisperModel>();
    if (transcribe_status st = build(*m, file, params); st != TRANSCRIBE_STATUS_OK) return st;
    m->load_time_us = ggml_time_us() - start;
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
