/*
 * Turns the caller's prompt into text token ids for the decoder, or reports which id or piece
 * rules it out. Given tokens take precedence over text, and the two are never joined. Either
 * reader fills a local list that replaces the caller's only when no fault was found.
 */
#include "whisper/caller_prompt.hpp"

#include <stdexcept>

#include "blocks/text.hpp"

namespace transcribe::whisper {
namespace {

PromptFault fault(PromptFault::Kind kind, uint64_t index = 0, int32_t id = 0, std::string piece = {}) {
    return PromptFault{kind, index, id, std::move(piece)};
}

PromptFault from_tokens(const transcribe_whisper_run_ext& ext, int32_t prev, int32_t eot, std::vector<int32_t>& ids) {
    // Reads the first token without a check, so the list must not be empty; read_caller_prompt
    // sees to that. A negative prev skips the test.
    if (prev >= 0 && ext.prompt_tokens[0] == prev) return fault(PromptFault::kStartsWithPrevious, 0, prev);
    for (uint64_t i = 0; i < ext.n_prompt_tokens; ++i) {
        const int32_t id = ext.prompt_tokens[i];
        // Ids past the text range would index outside the embedding or act as control tokens.
        if (id < 0 || id >= eot) return fault(PromptFault::kIdOutOfRange, i, id);
        ids.push_back(id);
    }
    return {};
}

PromptFault from_text(const char* initial, const Tokenizer& tok, int32_t eot, std::vector<int32_t>& ids) {
    const std::string trimmed = blocks::trim_whitespace(initial);
    if (trimmed.empty()) return {};
    const std::string text = " " + trimmed;
    // Looks up each "<|...|>" piece before encoding, so a fault can name it. In " <|en|>" pos is 1
    // and close is 5, giving 5 + 2 - 1 = 6 characters. Pieces with an id below eot pass as plain
    // text, and an unclosed "<|" ends the search.
    for (size_t pos = 0; (pos = text.find("<|", pos)) != std::string::npos;) {
        const size_t close = text.find("|>", pos + 2);
        if (close == std::string::npos) break;
        std::string piece = text.substr(pos, close + 2 - pos);
        const int32_t id = tok.token_id(piece);
        if (id >= eot) return fault(PromptFault::kSpecialPiece, 0, id, std::move(piece));
        pos = close + 2;
    }
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    try {
        st = tok.encode(text, ids);
    } catch (const std::invalid_argument&) {
        st = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (st != TRANSCRIBE_STATUS_OK) return fault(PromptFault::kEncodeFailed);
    for (int32_t id : ids)
        if (id >= eot || id < 0) return fault(PromptFault::kSpecialId, 0, id);
    return {};
}

}  // namespace

int32_t previous_text_token(const WhisperHParams& hp, const Tokenizer& tok) {
    const int32_t prev = hp.prev_sot_token_id >= 0 ? hp.prev_sot_token_id : tok.token_id("<|startofprev|>");
    // A piece past the decoder's rows has no embedding: the model has no usable token.
    return prev >= hp.dec_vocab_size ? -1 : prev;
}

PromptFault read_caller_prompt(const transcribe_whisper_run_ext& ext, const Tokenizer& tok, int32_t prev, int32_t eot,
                               int32_t cap, std::vector<int32_t>& out) {
    std::vector<int32_t> ids;
    PromptFault f;
    if (ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0) {
        f = from_tokens(ext, prev, eot, ids);
    } else if (ext.initial_prompt != nullptr && *ext.initial_prompt != '\0') {
        f = from_text(ext.initial_prompt, tok, eot, ids);
    }
    if (f.kind != PromptFault::kNone) return f;
    // Keeps the end of the prompt: 300 ids with a cap of 224 lose the first 76. The ids were all
    // checked before this, so a bad one is reported even if it would be cut. cap must not be
    // negative.
    if (static_cast<int64_t>(ids.size()) > cap) ids.erase(ids.begin(), ids.end() - cap);
    out = std::move(ids);
    return {};
}

}  // namespace transcribe::whisper
