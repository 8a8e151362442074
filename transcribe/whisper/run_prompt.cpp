// The caller's prompt and each window's decoder prefix.
#include "whisper/caller_prompt.hpp"
#include "whisper/run_state.hpp"

namespace transcribe::whisper {

// The caller's prompt (token ids or text), cut to the prompt cap, and the
// conditioning history it starts.
transcribe_status Run::read_prompt() {
    P_ = previous_text_token(hp_, tok_);
    const bool has_tokens = ext_.prompt_tokens != nullptr && ext_.n_prompt_tokens > 0;
    const bool has_text = ext_.initial_prompt != nullptr && *ext_.initial_prompt != '\0';
    // A model without the token can still run; it is refused only when the caller asks for
    // something that needs it, instead of silently dropping the prompt.
    if (P_ < 0 && (has_tokens || has_text || ext_.condition_on_prev_tokens)) {
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
                   "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable");
    }
    // Without a cap of at least 1 from the caller, just under half the text context is used: 448 /
    // 2 - 1 = 223.
    C_ = ext_.max_prompt_tokens >= 1 ? ext_.max_prompt_tokens : n_text_ctx_ / 2 - 1;

    prompt_.clear();
    const PromptFault f = read_caller_prompt(ext_, tok_, P_, eot_, C_, prompt_);
    switch (f.kind) {
        case PromptFault::kNone:
            break;
        case PromptFault::kStartsWithPrevious:
            return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                       "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                       "prepends it. See transcribe_whisper_run_ext docs.",
                       f.id);
        // The upper bound is the end-of-text id, so callers may pass ordinary text tokens but not
        // end-of-text or anything above it.
        case PromptFault::kIdOutOfRange:
            return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "whisper run: prompt_tokens[%llu]=%d is outside [0, %d)",
                       static_cast<unsigned long long>(f.index), f.id, eot_);
        case PromptFault::kSpecialPiece:
            return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                       "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)", f.piece.c_str(),
                       f.id);
        case PromptFault::kEncodeFailed:
            return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
        case PromptFault::kSpecialId:
            return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                       "whisper run: initial_prompt contains disallowed special token id %d", f.id);
    }
    history_.clear();
    // Seeding the history lets the prompt age like earlier text and be pushed out by newer tokens.
    // For ALL_SEGMENTS it is left out, because window_prefix puts the prompt in front of the
    // history itself and it would appear twice.
    if (ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT && !prompt_.empty()) history_.push_back(prompt_);
    conditioning_ = ext_.condition_on_prev_tokens;
    return TRANSCRIBE_STATUS_OK;
}

// The decoder prefix of the window: earlier text (or the caller's prompt)
// behind the previous-text token, then the start, language, task and
// no-timestamps tokens.
transcribe_status Run::window_prefix() {
    // Prefix: earlier text (or the caller's prompt) behind the previous-text token.
    std::vector<int32_t> prefix;
    // An empty history falls through to the second branch, so the caller's prompt still reaches
    // the first window.
    if (conditioning_ && P_ >= 0 && !history_.empty()) {
        prefix.push_back(P_);
        if (ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS) prefix.insert(prefix.end(), prompt_.begin(), prompt_.end());
        std::vector<int32_t> hist;
        for (const auto& slice : history_) {
            size_t len = slice.size();
            // Drops the final token of a slice whose last but one is a timestamp: text, ts, ts
            // becomes text, ts.
            if (len >= 3 && slice[len - 2] >= ts_begin_ && slice[len - 2] < n_vocab_) len -= 1;
            hist.insert(hist.end(), slice.begin(), slice.begin() + static_cast<ptrdiff_t>(len));
        }
        // The newest tokens are kept: with 300 in the history and a cap of 223, the oldest 77 are
        // left out.
        const size_t keep = std::min(hist.size(), static_cast<size_t>(std::max(C_, 0)));
        prefix.insert(prefix.end(), hist.end() - static_cast<ptrdiff_t>(keep), hist.end());
    } else if (P_ >= 0 && !prompt_.empty() &&
               (first_window_ || ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS)) {
        prefix.push_back(P_);
        prefix.insert(prefix.end(), prompt_.begin(), prompt_.end());
    }
    // Also the index of the start token in full_prompt_, which prompt_pass uses to find the
    // no-speech row. It must be taken before anything else is appended.
    n_prefix_ = static_cast<int32_t>(prefix.size());
    full_prompt_ = prefix;
    full_prompt_.push_back(hp_.decoder_start_token_id);
    if (multilingual_) {
        full_prompt_.push_back(lang_token_);
        full_prompt_.push_back(task_token_);
    }
    if (!timestamps_) full_prompt_.push_back(hp_.no_timestamps_token_id);
    const int32_t n_prompt = static_cast<int32_t>(full_prompt_.size());
    // A prompt that exactly fills the context is refused too, since it would leave no position for
    // a generated token.
    if (n_prompt >= n_text_ctx_) {
        return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "whisper run: prefix length %d exceeds decoder context %lld", n_prompt,
                   static_cast<long long>(n_text_ctx_));
    }

    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
