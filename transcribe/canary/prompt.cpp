// From run parameters to a Canary prompt, in either layout.
#include <cstring>

#include "canary/model.hpp"
#include "core/log.hpp"

namespace transcribe::canary {

// Codes and ids are parallel lists matched by index, and the scan stops at the shorter one. With
// codes {en, de} and ids {62, 76}, "de" gives 76; with only one id it gives -1, as do null and
// unknown codes. The match is case-sensitive and the first one wins.
int32_t language_token_id(const CanaryHParams& hp, const char* code) {
  if (code == nullptr) return -1;
  for (size_t i = 0; i < hp.lang_codes.size() && i < hp.lang_ids.size(); ++i)
    if (hp.lang_codes[i] == code) return hp.lang_ids[i];
  return -1;
}

// An empty list means no restriction, so every pair passes, even one with null codes. Otherwise
// direction counts: "en>de" in the list does not admit "de>en".
bool translation_pair_advertised(const CanaryHParams& hp, const char* source, const char* target) {
  if (hp.translation_pairs.empty()) return true;
  if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
  const std::string pair = std::string(source) + ">" + target;
  for (const std::string& p : hp.translation_pairs)
    if (p == pair) return true;
  return false;
}

// Failure is signalled by leaving `out` empty; build_prompt turns that into a status. The source
// and target ids are not checked here, so the caller must pass valid ones.
void build_prompt_canary(std::vector<int32_t>& out, const CanaryHParams& hp, int32_t source, int32_t target,
                         const std::string& task, bool pnc) {
  out.clear();
  if (hp.startoftranscript_id < 0) return;
  int32_t task_id = hp.transcribe_id;
  // Differing languages select translation even when the task is "asr". Without a translate id the
  // transcribe id stays, whatever the task.
  if (hp.translate_id >= 0 && (task == "translate" || source != target)) task_id = hp.translate_id;
  const int32_t pnc_id = pnc ? hp.pnc_id : hp.nopnc_id;
  if (task_id < 0 || pnc_id < 0) return;
  out = {hp.startoftranscript_id, source, task_id, target, pnc_id};
}

// The prompt is assembled in a local list and moved out only when complete, so an early return
// leaves `out` empty, never half filled. As in the other layout, source and target must already be
// valid.
void build_prompt_canary2(std::vector<int32_t>& out, const CanaryModel& m, int32_t source, int32_t target, bool pnc) {
  out.clear();
  const CanaryHParams& hp = m.hparams;
  if (hp.startofcontext_id < 0 || hp.startoftranscript_id < 0) return;
  // Looked up in the vocabulary: rows past the token table cannot be embedded.
  auto piece = [&](const char* text) {
    const int32_t id = m.tokenizer_.token_id(text);
    return id < hp.dec_vocab_size ? id : -1;
  };
  const int32_t emo = piece("<|emo:undefined|>");
  if (emo < 0) return;
  std::vector<int32_t> p;
  if (hp.single_sp) {
    const int32_t mark = piece("\xE2\x96\x81");
    if (mark < 0) return;
    p.push_back(mark);
  }
  // These ids default to -1, so each is checked before it can enter the prompt as a token.
  const int32_t pnc_id = pnc ? hp.pnc_id : hp.nopnc_id;
  for (int32_t id : {pnc_id, hp.noitn_id, hp.notimestamp_id, hp.nodiarize_id})
    if (id < 0) return;
  for (int32_t id : {hp.startofcontext_id, hp.startoftranscript_id, emo, source, target, pnc_id, hp.noitn_id,
                     hp.notimestamp_id, hp.nodiarize_id})
    p.push_back(id);
  out = std::move(p);
}

// Null parameters mean English transcription with pnc on. The target language counts only when
// translating: language "de" with target "en" under a transcribe task still yields de to de.
transcribe_status build_prompt(const CanaryModel& m, const transcribe_run_params* params, bool log,
                               std::vector<int32_t>& out) {
  const CanaryHParams& hp = m.hparams;
  out.clear();
  const char* source = params != nullptr && params->language != nullptr ? params->language : "en";
  const bool translating = params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE;
  const char* target = source;
  if (translating && params->target_language != nullptr) target = params->target_language;
  const std::string task = translating ? "translate" : "asr";
  const bool pnc = params == nullptr || params->pnc != TRANSCRIBE_CONTROL_OFF;
  const int32_t src = language_token_id(hp, source);
  const int32_t tgt = language_token_id(hp, target);
  const size_t n_langs = hp.lang_codes.size();
  auto fail = [&](transcribe_status st) {
    out.clear();
    return st;
  };
  if (src < 0) {
    if (log)
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: source language '%s' has no token id (model supports %zu langs)",
                 source, n_langs);
    return fail(TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
  }
  if (tgt < 0) {
    if (log)
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: target language '%s' has no token id (model supports %zu langs)",
                 target, n_langs);
    return fail(TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
  }
  if (translating && !translation_pair_advertised(hp, source, target)) {
    if (log) log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: translation pair '%s>%s' is not advertised", source, target);
    return fail(TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
  }
  // An unknown format calls neither builder and leaves `out` empty, so it ends in the same error
  // as a builder that lacks a token id.
  if (hp.prompt_format == "canary2") {
    build_prompt_canary2(out, m, src, tgt, pnc);
  } else if (hp.prompt_format == "canary") {
    build_prompt_canary(out, hp, src, tgt, task, pnc);
  }
  if (out.empty()) {
    if (log)
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "canary run: failed to build prompt for format='%s'", hp.prompt_format.c_str());
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::canary
