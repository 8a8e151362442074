// Qwen3-ASR: a log-mel front end, a windowed transformer audio encoder whose
// rows stand in for audio placeholders of a chat prompt, and a causal
// language model that answers with the transcript.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "blocks/audio_lm/driver.hpp"
#include "blocks/audio_lm/records.hpp"
#include "blocks/causal_lm.hpp"
#include "blocks/graph_family.hpp"
#include "core/model.hpp"
#include "frontend/mel.hpp"
#include "tokenizer/tokenizer.hpp"
#include "transcribe.h"

namespace transcribe::qwen3_asr {

// The shared audio-LM records and driver, by the names Qwen3-ASR's own code uses.
using audio_lm::answer_items;
using audio_lm::answer_text;
using audio_lm::ChatIds;
using audio_lm::kChatPieces;
using audio_lm::LmBatchStats;
using audio_lm::LmItem;
using audio_lm::LmModel;
using audio_lm::LmProfile;
using audio_lm::LmSession;
using audio_lm::LmWording;
using audio_lm::set_capability_defaults;
using enum audio_lm::ChatPiece;

class QwenAsrModel : public GraphModel {
 public:
  QwenAsrModel() { chat_ids.fill(-1); }
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  Tokenizer tokenizer_;
  audio_lm::HParams hparams;
  audio_lm::Weights weights;
  causal_lm::PackedGateUp packed_gate_up;
  std::optional<MelFrontend> mel_frontend;
  std::string chat_template;
  ChatIds chat_ids;
};

struct QwenAsrSession : GraphSession, causal_lm::SessionCaches {
  QwenAsrSession() = default;

  std::vector<float> features;
  std::vector<float> enc_out;
  bool flash_enc = false;
  bool flash_dec = true;
};

transcribe_status read_hparams(const gguf_context* ctx, audio_lm::HParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const audio_lm::HParams& hp, audio_lm::Weights& w);
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// Qwen3-ASR's own session, model and lines for the shared decoder.
LmSession lm_session(QwenAsrSession& s);
LmModel lm_model(const QwenAsrModel& m);
extern const LmWording kLmWording;

}  // namespace transcribe::qwen3_asr
