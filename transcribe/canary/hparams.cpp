// The stt.canary.* keys: sizes, special tokens, the language table, checks.
#include <set>

#include "blocks/conformer_keys.hpp"
#include "canary/model.hpp"
#include "core/gguf_read.hpp"
#include "core/hparam_reader.hpp"
#include "core/log.hpp"

namespace transcribe::canary {

namespace {

// Prefix that tells in the log which family refused a file.
constexpr const char* kWho = "canary";
using gguf::refuse;

}  // namespace

// Reads an id the model cannot do without. The lookup's result is 0 for a missing key and 2 for a
// wrong type, and the two get separate messages. The value itself is not judged here; range checks
// wait until read_hparams knows the vocabulary size.
transcribe_status require_special_token(const gguf_context* ctx, const char* key, int32_t& out) {
  const int found = gguf::find_int(ctx, key, out);
  if (found == 0) return refuse("%s: required special-token KV missing: %s", kWho, key);
  if (found == 2) return refuse("%s: special-token KV %s has wrong type", kWho, key);
  return TRANSCRIBE_STATUS_OK;
}

// A missing key is no error and leaves -1, which later code can read as "this model has no such
// token". A key of the wrong type is still refused, and out is put back to -1 first.
transcribe_status optional_special_token(const gguf_context* ctx, const char* key, int32_t& out) {
  out = -1;
  if (gguf::find_int(ctx, key, out) == 2) {
    out = -1;
    return refuse("%s: optional special-token KV %s has wrong type", kWho, key);
  }
  return TRANSCRIBE_STATUS_OK;
}

namespace {

// Collects the languages that have a token of their own. Codes come from two lists, the
// tokenizer's first: {en, de} and {de, fr} are tried as en, de, fr, and each is kept only if its
// key, such as stt.canary.special.lang.en_id, exists.
transcribe_status read_languages(const gguf_context* ctx, CanaryHParams& hp) {
  std::vector<std::string> candidates, more;
  gguf::find_str_array(ctx, "stt.canary.tokenizer.lang_codes", candidates);
  gguf::find_str_array(ctx, "general.languages", more);
  candidates.insert(candidates.end(), more.begin(), more.end());
  std::set<std::string> seen;
  for (const std::string& code : candidates) {
    // A code named in both lists keeps its first place and is not entered twice.
    if (!seen.insert(code).second) continue;
    const std::string key = "stt.canary.special.lang." + code + "_id";
    int32_t id = -1;
    const int found = gguf::find_int(ctx, key.c_str(), id);
    // general.languages may name a language without a prompt token; it is left out instead of
    // failing the load.
    if (found == 0) continue;
    if (found == 2) return refuse("%s: %s wrong type", kWho, key.c_str());
    // The two vectors run in parallel: index i in one belongs to index i in the other, so they
    // must always grow together.
    hp.lang_codes.push_back(code);
    hp.lang_ids.push_back(id);
  }
  std::vector<std::string> pairs;
  const int found = gguf::find_str_array(ctx, "stt.translation.pairs", pairs);
  if (found == 2) return refuse("%s: stt.translation.pairs wrong type", kWho);
  // Without the key, the pairs already in hp stay as they are.
  if (found == 1) hp.translation_pairs = std::move(pairs);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Works in two stages: first every key is read through r, then the values are checked against each
// other. On failure hp may be partly filled, so it is usable only after an OK status.
transcribe_status read_hparams(const gguf_context* ctx, CanaryHParams& hp) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  gguf::HparamReader r{ctx, kWho};
  conformer::read_encoder_sizes(r, "stt.canary.encoder.", hp);
  r.opt_bool("stt.canary.encoder.use_bias", false, hp.enc_use_bias);
  r.opt_bool("stt.canary.encoder.xscaling", false, hp.enc_xscaling);
  r.u32("stt.canary.decoder.n_layers", hp.dec_n_layers);
  r.u32("stt.canary.decoder.d_model", hp.dec_d_model);
  r.u32("stt.canary.decoder.n_heads", hp.dec_n_heads);
  r.u32("stt.canary.decoder.d_ff", hp.dec_d_ff);
  r.u32("stt.canary.decoder.max_position", hp.dec_max_position);
  r.u32("stt.canary.decoder.vocab_size", hp.dec_vocab_size);
  r.str("stt.canary.decoder.activation", hp.dec_activation);
  r.opt_bool("stt.canary.decoder.pre_ln", true, hp.dec_pre_ln);
  r.opt_bool("stt.canary.decoder.learn_positional_encodings", false, hp.dec_learn_positional_encodings);
  r.opt_bool("stt.canary.decoder.encoder_decoder_proj", false, hp.encoder_decoder_proj);
  r.str("stt.canary.tokenizer.prompt_format", hp.prompt_format);
  r.opt_bool("stt.canary.tokenizer.single_sp", false, hp.single_sp);
  // The tables pair each key with the address of its field in hp, so one loop serves them all and
  // a new token needs only a new row.
  const struct {
    const char* key;
    int32_t* out;
  } required[] = {{"stt.canary.special.startoftranscript_id", &hp.startoftranscript_id},
                  {"stt.canary.special.endoftext_id", &hp.endoftext_id},
                  {"stt.canary.special.pad_id", &hp.pad_id}};
  for (const auto& k : required) r.step([&] { return require_special_token(ctx, k.key, *k.out); });
  // Tokens that not every model has; an absent one ends up as -1.
  const struct {
    const char* key;
    int32_t* out;
  } optional[] = {{"stt.canary.special.startofcontext_id", &hp.startofcontext_id},
                  {"stt.canary.special.nospeech_id", &hp.nospeech_id},
                  {"stt.canary.special.pnc_id", &hp.pnc_id},
                  {"stt.canary.special.nopnc_id", &hp.nopnc_id},
                  {"stt.canary.special.itn_id", &hp.itn_id},
                  {"stt.canary.special.noitn_id", &hp.noitn_id},
                  {"stt.canary.special.timestamp_id", &hp.timestamp_id},
                  {"stt.canary.special.notimestamp_id", &hp.notimestamp_id},
                  {"stt.canary.special.diarize_id", &hp.diarize_id},
                  {"stt.canary.special.nodiarize_id", &hp.nodiarize_id},
                  {"stt.canary.special.spkchange_id", &hp.spkchange_id},
                  {"stt.canary.special.audioseparator_id", &hp.audioseparator_id},
                  {"stt.canary.special.transcribe_id", &hp.transcribe_id},
                  {"stt.canary.special.translate_id", &hp.translate_id}};
  for (const auto& k : optional) r.step([&] { return optional_special_token(ctx, k.key, *k.out); });
  r.step([&] { return read_languages(ctx, hp); });
  r.step([&] { return conformer_encdec::read_frontend(ctx, kWho, hp.fe); });
  // The checks below compare values from different keys, so they start only once all reads have
  // succeeded.
  if (!r.ok()) return r.st;

  // Besides rejecting empty models, this has to come before the remainder below, which would
  // divide by zero with no heads.
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_d_ff <= 0 ||
      hp.enc_conv_kernel <= 0 || hp.enc_subsampling_factor <= 0 || hp.enc_subsampling_channels <= 0)
    return refuse("canary: encoder hparams must be positive");
  // Each head takes an equal share of the width: 1024 over 8 heads gives 128, while 6 heads would
  // leave 4 over and are refused.
  if (hp.enc_d_model % hp.enc_n_heads != 0)
    return refuse("canary: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  // The vocabulary size must be known to be positive here because it is the upper bound for all
  // the token checks further down.
  if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_d_ff <= 0 ||
      hp.dec_max_position <= 0 || hp.dec_vocab_size <= 0)
    return refuse("canary: decoder hparams must be positive");
  if (hp.dec_d_model % hp.dec_n_heads != 0)
    return refuse("canary: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  // The match is exact, including case. silu and swish are two names for the same function.
  if (hp.dec_activation != "relu" && hp.dec_activation != "silu" && hp.dec_activation != "swish")
    return refuse("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                  hp.dec_activation.c_str());
  // The front end trusts its settings: the sizes are checked as Cohere's are.
  if (transcribe_status st = conformer_encdec::check_frontend(hp.fe, kWho, false); st != TRANSCRIBE_STATUS_OK) return st;
  if (hp.prompt_format != "canary" && hp.prompt_format != "canary2")
    return refuse("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")", hp.prompt_format.c_str());
  // Without a projection the decoder attends to the encoder's own width.
  if (!hp.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model)
    return refuse("canary: encoder d_model (%d) != decoder d_model (%d) without stt.canary.decoder.encoder_decoder_proj",
                  hp.enc_d_model, hp.dec_d_model);
  // Every id a prompt can carry is a row of the token table, whose rows are the vocabulary.
  const struct {
    // The middle part of the key, kept so that the message can name the entry at fault.
    const char* name;
    int32_t id;
  } prompt_ids[] = {{"startoftranscript_id", hp.startoftranscript_id}, {"startofcontext_id", hp.startofcontext_id},
                    {"endoftext_id", hp.endoftext_id},                 {"pnc_id", hp.pnc_id},
                    {"nopnc_id", hp.nopnc_id},                         {"noitn_id", hp.noitn_id},
                    {"notimestamp_id", hp.notimestamp_id},             {"nodiarize_id", hp.nodiarize_id},
                    {"transcribe_id", hp.transcribe_id},               {"translate_id", hp.translate_id}};
  // Only the upper bound is tested, because -1 stands for an absent optional token and has to
  // pass. With a vocabulary of 1000, 999 and -1 pass and 1000 is refused.
  for (const auto& p : prompt_ids)
    if (p.id >= hp.dec_vocab_size)
      return refuse("canary: stt.canary.special.%s=%d is outside the vocabulary [0, %d)", p.name, p.id,
                    hp.dec_vocab_size);
  // Here negative ids are refused too: languages without a token were never entered, so -1 cannot
  // mean absence in this list.
  for (size_t i = 0; i < hp.lang_ids.size(); ++i)
    if (hp.lang_ids[i] < 0 || hp.lang_ids[i] >= hp.dec_vocab_size)
      return refuse("canary: stt.canary.special.lang.%s_id=%d is outside the vocabulary [0, %d)",
                    hp.lang_codes[i].c_str(), hp.lang_ids[i], hp.dec_vocab_size);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::canary
