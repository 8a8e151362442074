// The instruction prompts around the audio run, and the language names of
// the translation instruction.
#include <cstring>
#include <string>

#include "core/log.hpp"
#include "voxtral/model.hpp"

namespace transcribe::voxtral {

namespace {

// Codes are compared exactly and in lower case; a code not listed here still works, as
// language_name passes it through.
constexpr std::pair<const char*, const char*> kLanguageNames[] = {
    {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"}};

// Replaces whatever out held. The audio rows later take the place of the n_audio placeholders,
// which start at index prefix, so nothing may be inserted before them afterwards.
void open_prompt(const VoxtralModel& m, int32_t n_audio, std::vector<int32_t>& out, int32_t& prefix) {
  out = {m.special.bos, m.special.inst, m.special.begin_audio};
  // Must equal the number of tokens in the list above; batched also starts from 3.
  prefix = 3;
  out.insert(out.end(), static_cast<size_t>(n_audio), m.hparams.audio_token_id);
}

// Encodes into a separate list first, so a failure leaves out as it was.
transcribe_status append_text(const VoxtralModel& m, const std::string& text, std::vector<int32_t>& out) {
  std::vector<int32_t> ids;
  const transcribe_status st = m.tokenizer_.encode(text, ids);
  if (st == TRANSCRIBE_STATUS_OK) out.insert(out.end(), ids.begin(), ids.end());
  return st;
}

}  // namespace

// Looks up the control tokens by their text and writes each through a pointer into out. It stops
// at the first one missing, so out is usable only after an OK status.
transcribe_status resolve_special_tokens(const Tokenizer& tok, SpecialTokens& out) {
  const std::pair<const char*, int32_t*> pieces[] = {{"[INST]", &out.inst},
                                                     {"[BEGIN_AUDIO]", &out.begin_audio},
                                                     {"[/INST]", &out.inst_end},
                                                     {"[TRANSCRIBE]", &out.transcribe}};
  for (const auto& [text, id] : pieces) {
    *id = tok.token_id(text);
    // A negative id is how the lookup reports an absent token.
    if (*id < 0) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral: control token \"%s\" not in tokenizer", text);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  }
  // These two come from the tokenizer's own fields and not from a text lookup.
  out.bos = tok.bos_id;
  out.eos = tok.eos_id;
  if (out.bos < 0 || out.eos < 0) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral: tokenizer missing bos/eos id");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Null or empty gives "English", "de" gives "German", and an unlisted code such as "ja" comes back
// unchanged.
const char* language_name(const char* code) {
  if (code == nullptr || *code == '\0') return "English";
  for (const auto& [c, name] : kLanguageNames)
    if (std::strcmp(c, code) == 0) return name;
  // This is the caller's own pointer, so the result lives only as long as the argument does.
  return code;
}

// Builds bos, [INST], [BEGIN_AUDIO], the audio run, [/INST], an optional language hint and
// [TRANSCRIBE]. Without a hint and with n_audio = 375, out has 380 tokens and suffix is 380 - 375
// - 3 = 2.
transcribe_status build_transcribe_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                          std::vector<int32_t>& out, int32_t& prefix, int32_t& suffix) {
  open_prompt(m, n_audio, out, prefix);
  out.push_back(m.special.inst_end);
  // With no language given, no hint is added to the prompt; "en" adds the text "lang:en".
  if (language != nullptr && *language != '\0') {
    const std::string text = std::string("lang:") + language;
    if (transcribe_status st = append_text(m, text, out); st != TRANSCRIBE_STATUS_OK) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral: failed to encode \"%s\"", text.c_str());
      return st;
    }
  }
  out.push_back(m.special.transcribe);
  suffix = static_cast<int32_t>(out.size()) - n_audio - prefix;
  return TRANSCRIBE_STATUS_OK;
}

// Here the text stands inside the instruction, before [/INST], whereas the language hint of a
// transcription follows it; [TRANSCRIBE] is not used. The suffix is the instruction's tokens plus
// one.
transcribe_status build_translate_prompt(const VoxtralModel& m, const std::string& instruction, int32_t n_audio,
                                         std::vector<int32_t>& out, int32_t& prefix, int32_t& suffix) {
  open_prompt(m, n_audio, out, prefix);
  if (transcribe_status st = append_text(m, instruction, out); st != TRANSCRIBE_STATUS_OK) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral: failed to encode instruction text");
    return st;
  }
  out.push_back(m.special.inst_end);
  suffix = static_cast<int32_t>(out.size()) - n_audio - prefix;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status build_run_prompt(const VoxtralModel& m, const transcribe_run_params* params, int32_t n_audio,
                                   std::vector<int32_t>& out, int32_t& prefix) {
  // Needed by the builders but not passed on; callers of this function only use the prefix.
  int32_t suffix = 0;
  // A target of "fr" yields "Translate this to French.", and no target at all yields English. Null
  // params fall through to a transcription without a language hint.
  if (params != nullptr && params->task == 1)
    return build_translate_prompt(m, std::string("Translate this to ") + language_name(params->target_language) + ".",
                                  n_audio, out, prefix, suffix);
  return build_transcribe_prompt(m, params != nullptr ? params->language : nullptr, n_audio, out, prefix, suffix);
}

}  // namespace transcribe::voxtral
