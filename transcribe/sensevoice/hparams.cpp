// The stt.sensevoice.* keys, the front end's through MelKeys, and their checks.
#include "core/hparam_reader.hpp"
#include "sensevoice/model.hpp"

namespace transcribe::sensevoice {

namespace {

using gguf::refuse;

// Ties a key to the member it fills, so one table drives both the reading and the range check at
// the end of read_hparams.
struct SpecialRow {
  const char* key;
  int32_t HParams::*field;
};

constexpr SpecialRow kSpecialRows[] = {
    {"stt.sensevoice.special.lang_auto", &HParams::lang_auto},
    {"stt.sensevoice.special.lang_zh", &HParams::lang_zh},
    {"stt.sensevoice.special.lang_en", &HParams::lang_en},
    {"stt.sensevoice.special.lang_yue", &HParams::lang_yue},
    {"stt.sensevoice.special.lang_ja", &HParams::lang_ja},
    {"stt.sensevoice.special.lang_ko", &HParams::lang_ko},
    {"stt.sensevoice.special.lang_nospeech", &HParams::lang_nospeech},
    {"stt.sensevoice.special.withitn", &HParams::withitn},
    {"stt.sensevoice.special.woitn", &HParams::woitn},
};

}  // namespace

// Reads every key first, then checks the values, and returns at the first check that fails.
// vocab_size is not set here; load_into takes it from the tokenizer.
transcribe_status read_hparams(const gguf_context* ctx, HParams& hp) {
  gguf::HparamReader r = gguf::bounded_reader(ctx, "sensevoice");
  r.u32("stt.sensevoice.encoder.n_blocks", hp.n_blocks);
  r.u32("stt.sensevoice.encoder.tp_blocks", hp.tp_blocks);
  r.u32("stt.sensevoice.encoder.d_model", hp.d_model);
  r.u32("stt.sensevoice.encoder.d_input", hp.d_input);
  r.u32("stt.sensevoice.encoder.n_heads", hp.n_heads);
  r.u32("stt.sensevoice.encoder.d_ff", hp.d_ff);
  r.u32("stt.sensevoice.encoder.kernel_size", hp.kernel_size);
  r.u32("stt.sensevoice.encoder.sanm_shift", hp.sanm_shift);
  r.str("stt.sensevoice.encoder.attention_type", hp.attention_type);
  r.opt_bool("stt.sensevoice.encoder.normalize_before", true, hp.normalize_before);
  for (const SpecialRow& row : kSpecialRows) r.u32(row.key, hp.*row.field);
  MelKeyRules mel;
  // These six settings are marked unread, and none of the checks below looks at them.
  mel.pre_emphasis = mel.f_min = mel.f_max = MelKey::unread;
  mel.pad_mode = mel.center = mel.mel_norm = MelKey::unread;
  mel.fbank = true;
  read_mel_keys(r, hp, mel);
  // The reads above are not tested one by one. Leaving here keeps the checks below from judging
  // fields that were not filled and still hold their defaults.
  if (r.st != TRANSCRIBE_STATUS_OK) return r.st;

  // An odd kernel has a middle tap with equal context on both sides: 11 reaches 5 frames each way.
  // Testing n_heads here also protects the remainder taken in the next check from a zero divisor.
  if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model <= 0 || hp.d_input <= 0 || hp.n_heads <= 0 || hp.d_ff <= 0 ||
      hp.kernel_size <= 0 || hp.kernel_size % 2 == 0)
    return refuse(
        "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
        "kernel=%d — kernel must be positive and odd)",
        hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
  // The heads split d_model evenly: 512 over 4 heads gives 128 each.
  if (hp.d_model % hp.n_heads != 0)
    return refuse("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  if (hp.sanm_shift != 0)
    return refuse("sensevoice: stt.sensevoice.encoder.sanm_shift = %d is not supported (the memory block is centred, "
                  "shift 0)",
                  hp.sanm_shift);
  // sample_rate is a divisor later, in duration_ms and in the segment end time of decode_ctc.
  if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0 ||
      hp.lfr_m <= 0 || hp.lfr_n <= 0)
    return refuse("sensevoice: frontend dimensions must be positive");
  // One encoder input is lfr_m mel frames side by side: 80 mels times 7 gives 560. The product is
  // compared in 64 bits, so large factors cannot wrap round to a matching value.
  if (static_cast<int64_t>(hp.d_input) != static_cast<int64_t>(hp.num_mels) * hp.lfr_m)
    return refuse("sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %d", hp.d_input,
                  hp.num_mels, hp.lfr_m, hp.num_mels * hp.lfr_m);
  if (hp.attention_type != "sanm")
    return refuse("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                  hp.attention_type.c_str());
  // load_into does not pass the frontend type, window, normalize or fbank_style on to FbankConfig.
  // Without these refusals a file that asks for another variant would load and its setting would
  // be ignored.
  if (hp.frontend_type != "kaldi_fbank_lfr")
    return refuse("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                  hp.frontend_type.c_str());
  if (hp.window != "hamming")
    return refuse("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)", hp.window.c_str());
  if (hp.normalize != "per_feature")
    return refuse("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                  hp.normalize.c_str());
  if (hp.fbank_style != "kaldi_htk")
    return refuse("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                  hp.fbank_style.c_str());
  // The rows are gathered from the 16-row prefix table; one past it would read outside the weights.
  for (const SpecialRow& row : kSpecialRows)
    if (hp.*row.field >= kPrefixRows)
      return refuse("sensevoice: %s (%d) is not a row of the %d-row prefix table", row.key, hp.*row.field,
                    static_cast<int>(kPrefixRows));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::sensevoice
