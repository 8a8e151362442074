/*
 * Fills one ParakeetHParams record from a model's GGUF metadata and refuses values the family's
 * code does not implement. load_hparams drives the work: encoder sizes first, then the attention
 * menu, the styles, the head, the mel keys, the prompt and the speaker kernels, with validate
 * checking the finished record last. The helpers share that record and one HparamReader, so a
 * later step may lean on fields an earlier one has set. Several reads in a row are followed by a
 * single r.ok() check, and a refusal ends the load at once. The record is written in place, so
 * after a failure it holds whatever had been read by then.
 */
#include "parakeet/hparams.hpp"

#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "core/log.hpp"

namespace transcribe::parakeet {

namespace {

constexpr const char* kWho = "parakeet";

using gguf::refuse;

// Turns the flat array of attention contexts into (left, right) pairs. It compares against
// att_context_left and att_context_right, so both have to be read before this runs.
transcribe_status read_menu(const gguf_context* ctx, ParakeetHParams& hp) {
  constexpr const char* key = "stt.parakeet.encoder.att_context_size_choices";
  std::vector<int32_t> v;
  const int found = gguf::find_i32_array(ctx, key, v);
  hp.att_context_size_choices.clear();
  if (found == 0) {
    // Without the key the menu still gets one entry, the model's own context pair, so later code
    // can count on at least one choice.
    hp.att_context_size_choices.emplace_back(hp.att_context_left, hp.att_context_right);
    return TRANSCRIBE_STATUS_OK;
  }
  if (found != 1) return refuse("parakeet: %s has wrong type (expected int32 array)", key);
  // An array that is present but empty is refused as well, which keeps the access to entry 0 below
  // defined.
  if (v.empty() || v.size() % 2 != 0) return refuse("parakeet: %s has odd length %zu (expected pairs)", key, v.size());
  // The values lie side by side: [70, 13, 70, 6] becomes (70, 13) and (70, 6).
  for (size_t i = 0; i < v.size(); i += 2) hp.att_context_size_choices.emplace_back(v[i], v[i + 1]);
  // Entry 0 is the default choice and has to repeat the separate left and right keys. With the
  // pairs above, a file that gives 70 and 6 as its context is refused, because its two statements
  // of the default disagree.
  const auto [l, r] = hp.att_context_size_choices[0];
  if (l != hp.att_context_left || r != hp.att_context_right) {
    return refuse("parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is "
                "inconsistent",
                l, r, hp.att_context_left, hp.att_context_right);
  }
  return TRANSCRIBE_STATUS_OK;
}

// Reads the decoding head and the settings that go with it. CTC stops early, RNN-T also needs the
// predictor and joint keys, and TDT needs its duration table on top. Ranges and cross-checks are
// left to validate.
transcribe_status read_head(gguf::HparamReader& r, ParakeetHParams& hp) {
  std::string kind;
  // A file without this key is treated as TDT, which also makes the duration table mandatory for
  // it.
  r.opt_str("stt.parakeet.head_kind", "tdt", kind);
  if (!r.ok()) return r.st;
  if (kind == "tdt") {
    hp.head_kind = HeadKind::tdt;
  } else if (kind == "rnnt") {
    hp.head_kind = HeadKind::rnnt;
  } else if (kind == "ctc") {
    hp.head_kind = HeadKind::ctc;
  } else {
    return refuse("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", kind.c_str());
  }
  // Cleared before the branches, so that a record that is reused does not carry durations over
  // into a CTC or RNN-T model.
  hp.tdt_durations.clear();
  // CTC has no predictor or joint network, so their fields stay as they were; validate skips them
  // for this head.
  if (hp.head_kind == HeadKind::ctc) {
    hp.tdt_max_symbols = 0;
    return TRANSCRIBE_STATUS_OK;
  }
  r.u32("stt.parakeet.predictor.hidden", hp.predictor_hidden);
  r.u32("stt.parakeet.predictor.n_layers", hp.predictor_n_layers);
  r.u32("stt.parakeet.predictor.vocab", hp.predictor_vocab);
  r.u32("stt.parakeet.joint.hidden", hp.joint_hidden);
  r.u32("stt.parakeet.joint.num_extra_outputs", hp.joint_num_extra_outputs);
  r.str("stt.parakeet.joint.activation", hp.joint_activation);
  if (!r.ok()) return r.st;
  // RNN-T keeps this limit as it stands, while TDT may replace it from the file below.
  hp.tdt_max_symbols = 10;
  if (hp.head_kind == HeadKind::rnnt) return TRANSCRIBE_STATUS_OK;
  // Any result but 1 is refused, so a missing table and one of the wrong type share the same
  // message. An empty table gets past this test and is caught in validate.
  if (gguf::find_i32_array(r.ctx, "stt.parakeet.tdt.durations", hp.tdt_durations) != 1) {
    return refuse("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
  }
  // Starts at the default, which remains in force when the optional key is absent.
  uint32_t m = 10;
  const int found = gguf::find_u32(r.ctx, "stt.parakeet.tdt.max_symbols", m);
  if (found == 2) return refuse("parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type");
  // The stored value is unsigned. One too large for int32_t, such as 4294967295, turns into -1
  // here and is then refused by the sign check in validate.
  hp.tdt_max_symbols = static_cast<int32_t>(m);
  return TRANSCRIBE_STATUS_OK;
}

// Reads the optional prompt block. has_prompt stays false unless num_prompts is present and
// positive, and once it is true the locale and index arrays become mandatory.
transcribe_status read_prompt(gguf::HparamReader& r, ParakeetHParams& hp) {
  hp.has_prompt = false;
  // The key's presence is probed first, because a model without prompts is valid and must not fail
  // on a required read.
  if (gguf_find_key(r.ctx, "stt.parakeet.prompt.num_prompts") < 0) return TRANSCRIBE_STATUS_OK;
  r.u32("stt.parakeet.prompt.num_prompts", hp.num_prompts);
  // One return covers two cases: a failed read hands back its error, while a count of zero hands
  // back OK with the prompt left off.
  if (!r.ok() || hp.num_prompts <= 0) return r.st;
  hp.has_prompt = true;
  r.u32("stt.parakeet.prompt.hidden", hp.prompt_hidden);
  r.str("stt.parakeet.prompt.field", hp.prompt_field);
  r.str("stt.parakeet.prompt.activation", hp.prompt_activation);
  if (!r.ok()) return r.st;
  const int loc = gguf::find_str_array(r.ctx, "stt.parakeet.prompt.dictionary.locales", hp.prompt_locales);
  if (loc == 2) return refuse("parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
  if (loc == 0) return refuse("parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
  const int idx = gguf::find_i32_array(r.ctx, "stt.parakeet.prompt.dictionary.indices", hp.prompt_indices);
  if (idx == 2) return refuse("parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
  if (idx == 0) return refuse("parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
  // The two arrays form one dictionary, entry i of the locales belonging to entry i of the
  // indices, so unequal lengths would leave a locale without a prompt or the reverse.
  if (hp.prompt_locales.size() != hp.prompt_indices.size()) {
    return refuse("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)", hp.prompt_locales.size(),
                hp.prompt_indices.size());
  }
  // -1 stands for no automatic prompt. The key is read only when it exists, so this value survives
  // in files that lack it.
  hp.prompt_auto_id = -1;
  if (gguf_find_key(r.ctx, "stt.parakeet.prompt.auto_id") >= 0) r.u32("stt.parakeet.prompt.auto_id", hp.prompt_auto_id);
  if (!r.ok()) return r.st;
  if (hp.prompt_activation != "relu") {
    return refuse("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                hp.prompt_activation.c_str());
  }
  if (hp.prompt_hidden < 1) return refuse("parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
  // Indices select one of num_prompts prompts, so with 128 prompts 127 passes and 128 is refused.
  // Two locales may share an index, as duplicates are not checked.
  for (int32_t i : hp.prompt_indices) {
    if (i < 0 || i >= hp.num_prompts) {
      return refuse("parakeet: prompt dictionary index %d out of range [0, %d)", i, hp.num_prompts);
    }
  }
  // The first test lets the -1 of an absent key through; only a real id is held against the upper
  // bound.
  if (hp.prompt_auto_id >= 0 && hp.prompt_auto_id >= hp.num_prompts) {
    return refuse("parakeet: prompt.auto_id %d out of range [0, %d)", hp.prompt_auto_id, hp.num_prompts);
  }
  return TRANSCRIBE_STATUS_OK;
}

// Reads the optional speaker kernels. The type and the background flag are looked at only when the
// layer list has entries, so a model without kernels needs none of those keys.
transcribe_status read_speaker_kernels(gguf::HparamReader& r, ParakeetHParams& hp) {
  constexpr const char* key = "stt.parakeet.encoder.spk_kernel_layers";
  hp.has_spk_kernels = false;
  const int found = gguf::find_i32_array(r.ctx, key, hp.spk_kernel_layers);
  if (found == 2) return refuse("parakeet: %s has wrong type (expected int32 array)", key);
  // An empty list means the same as no list: the model has no speaker kernels and the load goes
  // on.
  if (found == 0 || hp.spk_kernel_layers.empty()) {
    hp.spk_kernel_layers.clear();
    return TRANSCRIBE_STATUS_OK;
  }
  hp.has_spk_kernels = true;
  r.str("stt.parakeet.encoder.spk_kernel_type", hp.spk_kernel_type);
  if (!r.ok()) return r.st;
  if (hp.spk_kernel_type != "ff") {
    return refuse("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)", hp.spk_kernel_type.c_str());
  }
  r.opt_bool("stt.parakeet.encoder.add_bg_spk_kernel", false, hp.add_bg_spk_kernel);
  if (!r.ok()) return r.st;
  // Layer 0 is the one place where kernels can be injected, so [0] passes and [0, 3] is refused at
  // the 3.
  for (int32_t l : hp.spk_kernel_layers) {
    if (l != 0) return refuse("parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", l);
  }
  return TRANSCRIBE_STATUS_OK;
}

// Checks the rules that tie several fields together, once all of them are read. The order inside
// matters too: the sizes are proven positive before they serve as divisors or in sums.
transcribe_status validate(const ParakeetHParams& hp) {
  // This has to come before the next test, where n_heads equal to zero would make the remainder
  // undefined.
  if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
      hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
    return refuse("parakeet: encoder hparams must be positive");
  // The model width is split evenly among the attention heads: 1024 over 8 heads gives 128 values
  // per head.
  if (hp.d_model % hp.n_heads != 0)
    return refuse("parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  // The convolution module adds its output to its input: its padding must keep the frame count.
  if (hp.conv_context_left < 0 || hp.conv_context_right < 0) {
    // A negative side, the default, selects symmetric padding of (kernel - 1) / 2 frames. Kernel 9
    // pads 4 on both sides and keeps the length; an even kernel cannot be split that way.
    if (hp.conv_kernel % 2 == 0)
      return refuse("parakeet: encoder conv_kernel (%d) must be odd for symmetric padding", hp.conv_kernel);
  } else if (static_cast<int64_t>(hp.conv_context_left) + hp.conv_context_right != hp.conv_kernel - 1) {
    // With explicit sides, kernel 9 accepts 4 + 4 or the causal 8 + 0, since both add up to 8. The
    // sum is taken in 64 bits so that large values cannot overflow before the comparison.
    return refuse("parakeet: conv_context_left + conv_context_right (%d + %d) must equal conv_kernel - 1 (%d)",
                hp.conv_context_left, hp.conv_context_right, hp.conv_kernel - 1);
  }
  if (hp.head_kind != HeadKind::ctc) {
    if (hp.predictor_hidden < 1 || hp.predictor_n_layers < 1 || hp.predictor_vocab < 2)
      return refuse("parakeet: predictor hparams must be positive");
    if (hp.joint_hidden < 1 || hp.joint_num_extra_outputs < 0) return refuse("parakeet: joint hparams invalid");
    const std::string& a = hp.joint_activation;
    if (a != "relu" && a != "sigmoid" && a != "tanh")
      return refuse("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)", a.c_str());
  }
  // The extra joint outputs are duration classes, which a plain RNN-T head does not have.
  if (hp.head_kind == HeadKind::rnnt && hp.joint_num_extra_outputs != 0)
    return refuse("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", hp.joint_num_extra_outputs);
  if (hp.head_kind == HeadKind::tdt) {
    if (hp.tdt_durations.empty()) return refuse("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
    // The joint network gives one extra output per duration, so the table [0, 1, 2, 3, 4] needs
    // num_extra_outputs to be 5. A mismatch would pair scores with the wrong durations.
    if (hp.tdt_durations.size() != static_cast<size_t>(hp.joint_num_extra_outputs))
      return refuse("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                  hp.tdt_durations.size(), hp.joint_num_extra_outputs);
    // A duration is the number of frames the decoder moves ahead, so zero is allowed but a step
    // backwards is not.
    for (int32_t d : hp.tdt_durations)
      if (d < 0) return refuse("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
    if (hp.tdt_max_symbols < 0)
      return refuse("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.tdt_max_symbols);
  }
  return fastconformer::check_frontend(hp, kWho, true);
}

// An optional INT32-array key: absent clears `out`; another type is refused.
transcribe_status read_i32_array_kv(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
  out.clear();
  const int found = gguf::find_i32_array(ctx, key, out);
  if (found == 2) return refuse("parakeet: %s has wrong type (expected int32 array)", key);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Reads in dependency order: the context pair before the menu, the chunk choices before the style
// that requires them, and everything before validate.
transcribe_status load_hparams(const gguf_context* ctx, ParakeetHParams& hp) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  gguf::HparamReader r{ctx, kWho};
  r.u32("stt.parakeet.encoder.n_layers", hp.n_layers);
  r.u32("stt.parakeet.encoder.d_model", hp.d_model);
  r.u32("stt.parakeet.encoder.n_heads", hp.n_heads);
  r.u32("stt.parakeet.encoder.d_ff", hp.d_ff);
  r.u32("stt.parakeet.encoder.conv_kernel", hp.conv_kernel);
  r.u32("stt.parakeet.encoder.subsampling_factor", hp.subsampling_factor);
  r.u32("stt.parakeet.encoder.subsampling_channels", hp.subsampling_channels);
  r.u32("stt.parakeet.encoder.pos_emb_max_len", hp.pos_emb_max_len);
  r.opt_bool("stt.parakeet.encoder.use_bias", false, hp.use_bias);
  r.opt_bool("stt.parakeet.encoder.xscaling", false, hp.xscaling);
  // -1 marks a context side the file does not set. streaming_capable in model.cpp later treats a
  // negative side as not streamable.
  r.opt_i32("stt.parakeet.encoder.att_context_left", -1, hp.att_context_left);
  r.opt_i32("stt.parakeet.encoder.att_context_right", -1, hp.att_context_right);
  if (!r.ok()) return r.st;
  if (transcribe_status st = read_menu(ctx, hp); st != TRANSCRIBE_STATUS_OK) return st;
  const std::pair<const char*, std::vector<int32_t>*> chunk_choices[] = {
      {"stt.parakeet.encoder.att_chunk_left_choices", &hp.att_chunk_left_choices},
      {"stt.parakeet.encoder.att_chunk_chunk_choices", &hp.att_chunk_chunk_choices},
      {"stt.parakeet.encoder.att_chunk_right_choices", &hp.att_chunk_right_choices}};
  // The loop looks at no status itself; the r.ok() check after the style string covers these
  // reads.
  for (const auto& [key, out] : chunk_choices) r.step([&] { return read_i32_array_kv(ctx, key, *out); });
  std::string style, norm;
  r.opt_str("stt.parakeet.encoder.att_context_style", "regular", style);
  if (!r.ok()) return r.st;
  if (style == "regular") {
    hp.att_context_style = fastconformer::AttContextStyle::regular;
  } else if (style == "chunked_limited") {
    hp.att_context_style = fastconformer::AttContextStyle::chunked_limited;
  } else if (style == "chunked_limited_with_rc") {
    hp.att_context_style = fastconformer::AttContextStyle::chunked_limited_with_rc;
    // This style picks its window from the three lists, so they must be filled by now and none may
    // be empty.
    if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() || hp.att_chunk_right_choices.empty())
      return refuse("parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                  "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                  hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                  hp.att_chunk_right_choices.size());
  } else {
    return refuse("parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                "chunked_limited_with_rc)",
                style.c_str());
  }
  // Leaving either side at -1 asks for symmetric padding, as validate spells out.
  r.opt_i32("stt.parakeet.encoder.conv_context_left", -1, hp.conv_context_left);
  r.opt_i32("stt.parakeet.encoder.conv_context_right", -1, hp.conv_context_right);
  r.opt_str("stt.parakeet.encoder.conv_norm_type", "batch_norm", norm);
  if (!r.ok()) return r.st;
  // The choice also steers loading: model.cpp folds the batch norm statistics for batch_norm and
  // skips that step for layer_norm.
  if (norm == "batch_norm") {
    hp.conv_norm_type = fastconformer::ConvNormType::batch_norm;
  } else if (norm == "layer_norm") {
    hp.conv_norm_type = fastconformer::ConvNormType::layer_norm;
  } else {
    return refuse("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", norm.c_str());
  }
  // These three give the chunk geometry in mel and encoder frames. Absent keys become 0, which the
  // multi-talker run checks again before it cuts its first chunk.
  r.opt_i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 0, hp.streaming_pre_encode_cache_size);
  r.opt_i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 0, hp.streaming_drop_extra_pre_encoded);
  r.opt_i32("stt.parakeet.encoder.streaming.sampling_frames_first", 0, hp.streaming_sampling_frames_first);
  if (!r.ok()) return r.st;
  if (transcribe_status st = read_head(r, hp); st != TRANSCRIBE_STATUS_OK) return st;
  MelKeyRules mel;
  // The rules must be set before read_mel_keys sees them. The padding mode is not needed from the
  // file, as build_frontend sets its own.
  mel.pad_mode = mel.center = mel.mel_norm = MelKey::unread;
  read_mel_keys(r, hp, mel);
  if (!r.ok()) return r.st;
  if (transcribe_status st = read_prompt(r, hp); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = read_speaker_kernels(r, hp); st != TRANSCRIBE_STATUS_OK) return st;
  return validate(hp);
}

}  // namespace transcribe::parakeet
