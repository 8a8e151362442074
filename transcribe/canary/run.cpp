// Canary's runs: the prompt from the run parameters, then Cohere's pipeline.
#include "blocks/dump.hpp"
#include "canary/model.hpp"

namespace transcribe::canary {

namespace {

// Null parameters count as not keeping special tokens.
bool keep_special(const transcribe_run_params* params) { return params != nullptr && params->keep_special_tokens; }

}  // namespace

// Arguments and the abort callback are checked before any work, so an abort at this point costs no
// encoder pass. A failing step returns its status and decoding never starts.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = static_cast<conformer_encdec::EncDecSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const CanaryModel*>(s->model);
  if (m.selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->was_aborted = true;
    return TRANSCRIBE_STATUS_ABORTED;
  }
  debug::init_dump_dir();
  // The audio's length is checked before the run's languages, so the encoder goes first.
  int32_t T = 0;
  // encode sets T, the encoder length that decode needs later along with the session's state, so
  // both calls must use the same session.
  if (transcribe_status st = conformer_encdec::encode(*s, m, pcm, n_samples, -1, T); st != TRANSCRIBE_STATUS_OK) return st;
  std::vector<int32_t> prompt;
  if (transcribe_status st = build_prompt(m, params, true, prompt); st != TRANSCRIBE_STATUS_OK) return st;
  // The fit can be checked only now, as the prompt's length depends on its layout and tokens.
  if (transcribe_status st = conformer_encdec::check_prompt_fits(*s, m, prompt.size()); st != TRANSCRIBE_STATUS_OK) return st;
  return conformer_encdec::decode(*s, m, prompt, T, keep_special(params));
}

// The shared batch code does the argument checks and calls back for the prompt. The callback
// passes log = false, so a rejected language gives a status without a line. Its cast relies on the
// session belonging to a CanaryModel.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  const auto prompt = [](const conformer_encdec::EncDecModel& m, const transcribe_run_params* p,
                          std::vector<int32_t>& out) { return build_prompt(static_cast<const CanaryModel&>(m), p, false, out); };
  return conformer_encdec::run_batch_with(session, pcm, n_samples, n, params, prompt, keep_special(params));
}

}  // namespace transcribe::canary
