// Cohere ASR's single run: a fixed ten-piece prompt around the language.
#include <string>
#include <vector>

#include "blocks/dump.hpp"
#include "cohere/model.hpp"
#include "core/log.hpp"

namespace transcribe::cohere {

namespace {

constexpr size_t kPromptLength = 10;

std::vector<std::string> prompt_pieces(const transcribe_run_params* params) {
  const std::string lang = params != nullptr && params->language != nullptr ? params->language : "en";
  const std::string tag = "<|" + lang + "|>";
  return {"\xE2\x96\x81",      "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", tag, tag,
          "<|pnc|>",           "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
}

}  // namespace

// The ten ids, or 1 when a piece is not in the vocabulary (after a line when `quiet` is false)
// or is not a row of the token table.
transcribe_status prompt_ids(const EncDecModel& m, const transcribe_run_params* params, bool quiet,
                             std::vector<int32_t>& ids) {
  ids.clear();
  const int64_t rows = m.decoder.token_emb != nullptr ? m.decoder.token_emb->ne[1] : 0;
  for (const std::string& piece : prompt_pieces(params)) {
    const int32_t id = m.tokenizer_.token_id(piece);
    if (id < 0 || id >= rows) {
      if (!quiet) log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "cohere run: unknown prompt token '%s'", piece.c_str());
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    ids.push_back(id);
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = static_cast<EncDecSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const EncDecModel*>(s->model);
  if (m.selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->was_aborted = true;
    return TRANSCRIBE_STATUS_ABORTED;
  }
  debug::init_dump_dir();
  // The prefill writes every prompt position: refused before any graph when they do not fit.
  if (transcribe_status st = check_prompt_fits(*s, m, kPromptLength); st != TRANSCRIBE_STATUS_OK) return st;
  int32_t T = 0;
  if (transcribe_status st = encode(*s, m, pcm, n_samples, -1, T); st != TRANSCRIBE_STATUS_OK) return st;
  std::vector<int32_t> prompt;
  if (transcribe_status st = prompt_ids(m, params, false, prompt); st != TRANSCRIBE_STATUS_OK) return st;
  return decode(*s, m, prompt, T, false);
}

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  const auto prompt = [](const EncDecModel& m, const transcribe_run_params* p, std::vector<int32_t>& out) {
    return prompt_ids(m, p, true, out);
  };
  return run_batch_with(session, pcm, n_samples, n, params, prompt, false);
}

}  // namespace transcribe::cohere
