/*
 * Turns an opened GGUF file into a ready WhisperModel and answers the architecture's questions
 * about run extensions. load creates the model through load_model and hands it to load_into, which
 * works in a fixed order: hyper-parameters, tokenizer, front-end tables, weights, then
 * capabilities and languages. Each stage leans on values that earlier ones have checked, so a
 * stage moved forward would size or index something with an unchecked number. The first status
 * that is not OK ends the load and goes back to the caller, in most cases after an error line in
 * the log.
 */
#include "whisper/model.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "core/load_model.hpp"
#include "core/log.hpp"
#include "core/model_weights.hpp"
#include "core/weights.hpp"
#include "frontend/mel_file.hpp"
#include "kernels/q8_groups.hpp"
#include "whisper/arch.hpp"
#include "whisper/temperatures.hpp"

namespace transcribe::whisper {
namespace {

// Passed to the shared readers and checks so that their log lines name this family.
constexpr const char* kWho = "whisper";
// Front-end tables are built before the weights are checked, so their sizes
// are capped here rather than trusted from the file.
constexpr int32_t kMaxFft = 1 << 16;
// Both caps are inclusive: check_sizes compares with >, so 1024 mel bands pass and 1025 fail.
constexpr int32_t kMaxMels = 1024;

// Logs the line and yields the load error in one expression, so a check can end with "return
// fail(...)". The arguments go to a printf-style formatter, so strings must be passed as c_str().
transcribe_status fail(const char* format, auto... args) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, format, args...);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Token ids from the file must name a vocabulary entry (or be absent: -1).
transcribe_status check_token(const char* key, int32_t id, int32_t vocab, bool allow_absent) {
    // With a vocabulary of 51865 entries, id 51864 passes and 51865 fails. The value -1 passes
    // just where absence is allowed, and -2 fails either way.
    if ((allow_absent && id == -1) || (id >= 0 && id < vocab)) return TRANSCRIBE_STATUS_OK;
    return fail("whisper: %s=%d is outside the vocabulary [0, %d)", key, id, vocab);
}

// Run at the end of read_hparams, when the vocabulary size is known to be positive and the sot id
// has had its fallback. The single ids may be -1 for absent; an entry of the two suppress lists
// may not, since a list that has nothing to say is simply empty.
transcribe_status check_token_ids(const WhisperHParams& hp) {
    const int32_t V = hp.dec_vocab_size;
    const std::pair<const char*, int32_t> ids[] = {
        {"stt.whisper.decoder_start_token_id", hp.decoder_start_token_id},
        {"stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id},
        {"stt.whisper.sot_token_id", hp.sot_token_id},
        {"stt.whisper.transcribe_token_id", hp.transcribe_token_id},
        {"stt.whisper.translate_token_id", hp.translate_token_id},
        {"stt.whisper.prev_sot_token_id", hp.prev_sot_token_id},
    };
    // The first bad id ends the check, so the log names one key per failed load.
    for (const auto& [key, id] : ids) {
        if (transcribe_status st = check_token(key, id, V, true); st != TRANSCRIBE_STATUS_OK) return st;
    }
    for (int32_t id : hp.suppress_tokens) {
        if (transcribe_status st = check_token("stt.whisper.suppress_tokens", id, V, false); st != TRANSCRIBE_STATUS_OK)
            return st;
    }
    for (int32_t id : hp.begin_suppress_tokens) {
        if (transcribe_status st = check_token("stt.whisper.begin_suppress_tokens", id, V, false);
            st != TRANSCRIBE_STATUS_OK)
            return st;
    }
    return TRANSCRIBE_STATUS_OK;
}

// The tokenizer's special ids come from the file too; the decoder stops on
// its end-of-text id, which must be a token the decoder can emit.
transcribe_status check_tokenizer_ids(const Tokenizer& tok, int32_t vocab) {
    // All four may be absent. This needs both the loaded tokenizer and the decoder's vocabulary
    // size, which is why load_into calls it after reading the two.
    const std::pair<const char*, int32_t> ids[] = {
        {"tokenizer.ggml.unknown_token_id", tok.unk_id},
        {"tokenizer.ggml.bos_token_id", tok.bos_id},
        {"tokenizer.ggml.eos_token_id", tok.eos_id},
        {"tokenizer.ggml.blank_token_id", tok.blank_id},
    };
    for (const auto& [key, id] : ids) {
        if (transcribe_status st = check_token(key, id, vocab, true); st != TRANSCRIBE_STATUS_OK) return st;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Sizes the weights will need, in 64 bits, before any of them is created.
transcribe_status check_sizes(const WhisperHParams& hp) {
    // The loader makes tensors per layer, so a layer count has to be bounded by itself; the byte
    // products below say nothing about it.
    if (hp.enc_n_layers > checked::kMaxLayers || hp.dec_n_layers > checked::kMaxLayers) {
        return fail("whisper: layer counts (enc=%d, dec=%d) exceed %d", hp.enc_n_layers, hp.dec_n_layers,
                    static_cast<int>(checked::kMaxLayers));
    }
    if (hp.n_fft > kMaxFft || hp.num_mels > kMaxMels) {
        return fail("whisper: frontend n_fft=%d or num_mels=%d too large", hp.n_fft, hp.num_mels);
    }
    // The encoder width stands for both halves here, because read_hparams has already turned down
    // a decoder width that differs. The factors are known to be positive at this point, so the
    // products are tested for being too large and not for sign.
    const int64_t D = hp.enc_d_model;
    const bool fits = checked::product(D, hp.dec_vocab_size, 4) && checked::product(D, hp.enc_max_source_positions, 4) &&
                      checked::product(D, hp.dec_max_target_positions, 4) && checked::product(D, hp.enc_ffn_dim, 4) &&
                      checked::product(D, hp.dec_ffn_dim, 4) && checked::product(D, D, 4);
    if (!fits) return fail("whisper: hparams give tensor sizes that overflow");
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

WhisperModel::WhisperModel() = default;

// Members are destroyed in reverse order of declaration, so the two buffers are released while the
// backend selection still exists. Keep that in mind when reordering the fields of the class.
WhisperModel::~WhisperModel() = default;

// The lookup reports 2 for a wrong type and 1 for a value found; with any other result out keeps
// what the caller put there. The value is stored as signed, so 4294967295 in the file arrives as
// -1 and is then read as "absent" by check_token, while 3000000000 turns into a negative number
// that the range check refuses.
transcribe_status optional_u32(const gguf_context* ctx, const char* key, int32_t& out) {
    uint32_t v = 0;
    const int r = gguf::find_u32(ctx, key, v);
    if (r == 2) return fail("%s: KV %s has wrong type", kWho, key);
    if (r == 1) out = static_cast<int32_t>(v);
    return TRANSCRIBE_STATUS_OK;
}

// Reads into a local vector first, so a wrong type leaves out as it was. An array that is present
// replaces the old contents and is not appended to them, even when it is empty.
transcribe_status optional_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    std::vector<int32_t> v;
    const int r = gguf::find_i32_array(ctx, key, v);
    if (r == 2) return fail("%s: KV %s has wrong type (expected int32 array)", kWho, key);
    if (r == 1) out = std::move(v);
    return TRANSCRIBE_STATUS_OK;
}

// Works in two halves: first every key is read through r, which gathers the status, then the
// values are checked against each other and against what the graphs support. On failure hp may be
// partly filled, so a caller must not use it unless the status is OK.
transcribe_status read_hparams(const gguf_context* ctx, WhisperHParams& hp) {
    if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    gguf::HparamReader r{ctx, kWho};
    // Whisper's optional reads word their wrong-type lines their own way.
    auto opt_u32 = [&](const char* key, int32_t& out) { r.step([&] { return optional_u32(ctx, key, out); }); };
    auto opt_ids = [&](const char* key, std::vector<int32_t>& out) {
        r.step([&] { return optional_i32_array(ctx, key, out); });
    };

    r.u32("stt.whisper.encoder.n_layers", hp.enc_n_layers);
    r.u32("stt.whisper.encoder.d_model", hp.enc_d_model);
    r.u32("stt.whisper.encoder.n_heads", hp.enc_n_heads);
    r.u32("stt.whisper.encoder.ffn_dim", hp.enc_ffn_dim);
    r.u32("stt.whisper.encoder.num_mel_bins", hp.enc_num_mel_bins);
    r.u32("stt.whisper.encoder.max_source_positions", hp.enc_max_source_positions);
    r.str("stt.whisper.encoder.activation", hp.enc_activation);
    r.u32("stt.whisper.decoder.n_layers", hp.dec_n_layers);
    r.u32("stt.whisper.decoder.d_model", hp.dec_d_model);
    r.u32("stt.whisper.decoder.n_heads", hp.dec_n_heads);
    r.u32("stt.whisper.decoder.ffn_dim", hp.dec_ffn_dim);
    r.u32("stt.whisper.decoder.max_target_positions", hp.dec_max_target_positions);
    r.u32("stt.whisper.decoder.vocab_size", hp.dec_vocab_size);
    r.str("stt.whisper.decoder.activation", hp.dec_activation);
    r.opt_bool("stt.whisper.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
    r.opt_bool("stt.whisper.decoder.scale_embedding", false, hp.scale_embedding);
    r.u32("stt.whisper.decoder_start_token_id", hp.decoder_start_token_id);
    r.u32("stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id);
    opt_u32("stt.whisper.sot_token_id", hp.sot_token_id);
    // The decoder start id stands in for a sot id that is still negative after its read, so with a
    // start id of 50258 and no sot key the sot id becomes 50258. Both reads must come before this
    // line, and the r.ok() test keeps the fallback from acting on values of a failed read.
    if (r.ok() && hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
    opt_u32("stt.whisper.transcribe_token_id", hp.transcribe_token_id);
    opt_u32("stt.whisper.translate_token_id", hp.translate_token_id);
    opt_u32("stt.whisper.prev_sot_token_id", hp.prev_sot_token_id);
    opt_ids("stt.whisper.suppress_tokens", hp.suppress_tokens);
    opt_ids("stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens);
    MelKeyRules mel;
    // A file may leave these four mel keys out; f_max then takes the default set below, half of
    // the 16000 sample rate that set_capability_defaults announces.
    mel.dither = mel.pre_emphasis = mel.f_min = mel.f_max = MelKey::optional;
    mel.f_max_default = 8000.0f;
    mel.window_keys = mel.window_keys_unbounded = true;
    read_mel_keys(r, hp, mel);
    r.opt_bool("stt.capability.lang_detect", false, hp.lang_detect);
    r.opt_bool("stt.capability.translate", false, hp.translate);
    r.opt_bool("stt.capability.timestamps", false, hp.timestamps);
    // The values are looked at only from here on; before this test a field may still hold its
    // default because its read failed.
    if (!r.ok()) return r.st;

    // This has to come before the remainder test below: a head count of 0 would make it an integer
    // division by zero. The decoder pair further down keeps the same order.
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
        hp.enc_num_mel_bins <= 0 || hp.enc_max_source_positions <= 0)
        return fail("whisper: encoder hparams must be positive");
    // Attention splits the width evenly among the heads: 384 over 6 heads gives 64 each, while 385
    // would leave a remainder of 1.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return fail("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
        hp.dec_max_target_positions <= 0 || hp.dec_vocab_size <= 0)
        return fail("whisper: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return fail("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    if (hp.enc_d_model != hp.dec_d_model)
        return fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                    hp.enc_d_model, hp.dec_d_model);
    if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu")
        return fail("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", hp.enc_activation.c_str(),
                    hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return fail("whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                    "tensor in the catalog)");
    if (hp.scale_embedding)
        return fail("whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply "
                    "the sqrt(d_model) embed scale)");
    // Run::go takes the id after no_timestamps_token_id as the first timestamp token, so -1 would
    // put the timestamps at 0, on top of the text tokens.
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
        return fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0)
        return fail("whisper: frontend dimensions must be positive");
    // load_into reads the stored window table with n_fft entries, which is also win_length once
    // this holds.
    if (hp.win_length != hp.n_fft)
        return fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                    hp.win_length, hp.n_fft);
    // Run::mel_features compares the bands it gets with the encoder's count, so a mismatch let
    // through here would fail at every run instead of once at load.
    if (hp.num_mels != hp.enc_num_mel_bins)
        return fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels, hp.enc_num_mel_bins);
    if (hp.frontend_type != "mel")
        return fail("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    if (hp.window != "hann" && hp.window != "hann_periodic")
        return fail("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                    hp.window.c_str());
    if (hp.normalize != "whisper_logmel")
        return fail("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                    hp.normalize.c_str());
    if (hp.mel_norm != "slaney")
        return fail("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)", hp.mel_norm.c_str());
    if (hp.pad_mode != "reflect")
        return fail("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)", hp.pad_mode.c_str());
    if (!hp.center) return fail("whisper: non-centered STFT is not supported");
    if (transcribe_status s = check_no_dither(kWho, hp); s != TRANSCRIBE_STATUS_OK) return s;
    // A short input is padded to the window's samples and must then give exactly
    // the window's frames; a pair that cannot would fail every run, and a huge
    // sample count would first pad a one-sample input to gigabytes.
    if (transcribe_status s = check_mel_window(kWho, hp, 480000, 3000); s != TRANSCRIBE_STATUS_OK) return s;
    // Comes after the sign checks, since the size test relies on positive factors.
    if (transcribe_status s = check_sizes(hp); s != TRANSCRIBE_STATUS_OK) return s;
    return check_token_ids(hp);
}

// Takes both tables by value and moves them into the config, so a caller that is done with its
// vectors can hand them over without a copy. The normalize name is checked first, so a refused
// name leaves an existing frontend in place.
transcribe_status build_frontend(const WhisperHParams& hp, std::vector<float> filterbank, std::vector<float> window,
                                 std::optional<MelFrontend>& frontend) {
    MelFrontendConfig cfg = mel_config(hp);
    // Both names select the same "per_utterance" mode of MelFrontend. read_hparams lets through
    // just the first; the second matters to callers that fill hp in another way.
    if (hp.normalize == "whisper_logmel" || hp.normalize == "per_utterance") {
        cfg.normalize = "per_utterance";
    } else {
        return fail("whisper: unsupported fe_normalize='%s'", hp.normalize.c_str());
    }
    cfg.filterbank = std::move(filterbank);
    cfg.window_table = std::move(window);
    frontend.reset();
    frontend.emplace(std::move(cfg));
    return TRANSCRIBE_STATUS_OK;
}

// Starting values, to be set before the file's own flags are read: load_into calls
// read_capability_flags afterwards, and the reverse order would overwrite what the file said. The
// feature bits are or-ed in, so bits set earlier stay.
void set_capability_defaults(transcribe_model& model) {
    model.capabilities.sample_rate = 16000;
    model.capabilities.lang_detect = true;
    model.capabilities.translate = true;
    model.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    model.features |= 0xFull;  // bits 0..3
}

// Languages from the capability record; a multilingual model needs a
// "<|code|>" token for each.
transcribe_status fill_language_table(WhisperModel& m) {
    // Clearing first makes a second call rebuild the tables instead of doubling them.
    m.languages.clear();
    m.language_token_ids.clear();
    const transcribe_capabilities& caps = m.capabilities;
    if (caps.languages == nullptr || caps.n_languages <= 0) return TRANSCRIBE_STATUS_OK;
    for (int32_t i = 0; i < caps.n_languages; ++i) {
        const char* code = caps.languages[i];
        // Null and empty codes are skipped in both tables, so positions here may differ from those
        // in caps.languages.
        if (code == nullptr || *code == '\0') continue;
        m.languages.emplace_back(code);
        // Without language detection the names are kept but no ids are looked up, and
        // language_token_ids stays empty. With it, the two vectors run in step: entry i of one
        // belongs to entry i of the other.
        if (!caps.lang_detect) continue;
        // For the code "en" the vocabulary must hold the piece "<|en|>".
        const std::string token = std::string("<|") + code + "|>";
        const int32_t id = m.tokenizer_.token_id(token);
        if (id < 0) return fail("whisper: language '%s' has no '%s' token in tokenizer vocab", code, token.c_str());
        // The id goes into the decoder prompt; a piece past the decoder's rows has no embedding.
        if (id >= m.hparams.dec_vocab_size) {
            return fail("whisper: language '%s' token '%s' has id %d, outside the decoder vocabulary [0, %d)", code,
                        token.c_str(), id, m.hparams.dec_vocab_size);
        }
        m.language_token_ids.push_back(id);
    }
    return TRANSCRIBE_STATUS_OK;
}

namespace {

transcribe_status load_into(WhisperModel& m, const ModelFile& file, const transcribe_model_load_params* params) {
    const gguf_context* meta = file.gguf.get();
    if (transcribe_status st = read_hparams(meta, m.hparams); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = m.tokenizer_.load(meta); st != TRANSCRIBE_STATUS_OK) return st;
    // The tokenizer goes by "gpt2" from here on, whatever name the file gave. This follows load,
    // which still sees the file's own name.
    if (m.tokenizer_.model != "gpt2") m.tokenizer_.model = "gpt2";
    if (transcribe_status st = check_tokenizer_ids(m.tokenizer_, m.hparams.dec_vocab_size); st != TRANSCRIBE_STATUS_OK)
        return st;

    const WhisperHParams& hp = m.hparams;
    std::vector<float> bank, window;
    // One weight per frequency bin and mel band: n_fft 400 has 201 bins, so 80 bands make 16080
    // floats. The caps in check_sizes bound this at 32769 * 1024.
    transcribe_status st = gguf::read_f32_tensor(meta, file, "frontend.mel_filterbank",
                                                 static_cast<size_t>(hp.n_fft / 2 + 1) * hp.num_mels, kWho, bank);
    // INVALID_ARGUMENT does not stop the load here or for the window below; build_frontend then
    // gets the vector as the read left it. Any other failure is reported as a load error.
    if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_INVALID_ARGUMENT) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    st = gguf::read_f32_tensor(meta, file, "frontend.window", static_cast<size_t>(hp.n_fft), kWho, window);
    if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_INVALID_ARGUMENT) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (st = build_frontend(hp, std::move(bank), std::move(window), m.frontend); st != TRANSCRIBE_STATUS_OK) return st;

    const auto adopt = [&m](ggml_tensor* t) { return adopt_grouped_weight(m.weights, t); };
    // The loader fills the owners in the braces and calls back twice over: adopt for single
    // tensors, and the last lambda to bind them to m.weights. That lambda looks up m.weights_ctx
    // when it runs, not when the call is set up, because the context is made inside the call.
    if (st = gguf::load_model_weights(file, params, kWho, m, {m.weights_ctx, m.selection, m.weights_buffer, adopt},
                                      [&m, &hp] { return bind_weights(m.weights_ctx.get(), hp, m.weights); });
        st != TRANSCRIBE_STATUS_OK)
        return st;
    // The rest grouped into memory of the model's own, in one pass from the file's mapping, which
    // grouping in place would copy a small page at a time as it wrote.
    std::vector<ggml_tensor**> ungrouped = step_weight_slots(m.weights);
    std::erase_if(ungrouped, [](ggml_tensor** t) { return graph::q8_grouped(*t); });
    if (!m.mapped_files.empty()) {
        if (st = own_copies(m.selection.primary, ungrouped, m.step_ctx, m.step_buffer, graph::group_q8_rows_many);
            st != TRANSCRIBE_STATUS_OK)
            return st;
    }
    // Runs for mapped and unmapped files alike, and after own_copies, so it sees the copies in the
    // slots.
    group_step_weights(m.weights);

    set_capability_defaults(m);
    // Starts from an empty list, so the table built at the end reflects what the file's metadata
    // names. fill_language_table must stay last, since it reads both lang_detect and the
    // languages.
    m.set_languages({});
    if (st = gguf::read_capability_flags(meta, m.capabilities); st != TRANSCRIBE_STATUS_OK) return st;
    if (st = gguf::read_language_metadata(meta, m); st != TRANSCRIBE_STATUS_OK) return st;
    return fill_language_table(m);
}

}  // namespace

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_model<WhisperModel>(file, arch_ops(), out, [&](WhisperModel& m) {
        // Set before load_into, with the family name for a file that states no variant.
        m.variant = file.variant.empty() ? "whisper" : file.variant;
        return load_into(m, file, params);
    });
}

bool accepts_ext_kind(const transcribe_model*, int32_t where, uint32_t kind) {
    return where == 0 && kind == kRunExtKind;
}

transcribe_status validate_run_ext(transcribe_session*, const transcribe_run_params* params) {
    // Null params and a null ext are treated alike: no extension was given.
    const transcribe_ext_header* header = params != nullptr ? params->ext : nullptr;
    if (transcribe_status st = transcribe_ext_check(header, kRunExtKind, 80); st != TRANSCRIBE_STATUS_OK) return st;
    if (header == nullptr) return TRANSCRIBE_STATUS_OK;
    // The cast comes after transcribe_ext_check has accepted the header for kRunExtKind; reading
    // the fields earlier would trust a struct of another kind or size.
    const auto* ext = reinterpret_cast<const transcribe_whisper_run_ext*>(header);
    // An increment can be positive and still vanish in float: 0.5f + 1e-9f is 0.5f again, since
    // neighbouring floats there lie about 6e-8 apart. Raising the temperature by such a step would
    // get nowhere.
    if (!temperatures_advance(ext->temperature, ext->temperature_increment)) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
                   "whisper run: temperature_increment %g does not advance temperature %g in single precision",
                   static_cast<double>(ext->temperature_increment), static_cast<double>(ext->temperature));
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
