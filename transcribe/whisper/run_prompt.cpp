// The caller's prompt and each window's decoder prefix.
#include <stdexcept>
#include <string>

#include "whisper/run_state.hpp"

namespace transcribe::whisper {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// The caller's prompt (token ids or text), cut to the prompt cap, and the
// conditioning history it starts.
transcribe_status Run::read_prompt() {
    P_ = hp_.prev_sot_token_id >= 0 ? hp_.prev_sot_token_id : tok_.token_id("<|startofprev|>");
    // A piece past the decoder's rows has no embedding: the model has no usable token.
    if (P_ >= n_vocab_) P_ = -1;
    const bool has_tokens = ext_.prompt_tokens != nullptr && ext_.n_prompt_tokens > 0;
    const bool has_text = ext_.initial_prompt != nullptr && *ext_.initial_prompt != '\0';
    if (P_ < 0 && (has_tokens || has_text || ext_.condition_on_prev_tokens)) {
        return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
                   "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable");
    }
    C_ = ext_.max_prompt_tokens >= 1 ? ext_.max_prompt_tokens : n_text_ctx_ / 2 - 1;

    prompt_.clear();
    if (has_tokens) {
        if (P_ >= 0 && ext_.prompt_tokens[0] == P_) {
            return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                       "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                       "prepends it. See transcribe_whisper_run_ext docs.",
                       P_);
        }
        for (uint64_t i = 0; i < ext_.n_prompt_tokens; ++i) {
            const int32_t id = ext_.prompt_tokens[i];
            // Ids past the text range would index outside the embedding or act as control tokens.
            if (id < 0 || id >= eot_) {
                return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "whisper run: prompt_tokens[%llu]=%d is outside [0, %d)",
                           static_cast<unsigned long long>(i), id, eot_);
            }
            prompt_.push_back(id);
        }
    } else if (has_text) {
        std::string text = ext_.initial_prompt;
        size_t b = 0, e = text.size();
        while (b < e && is_blank(text[b])) ++b;
        while (e > b && is_blank(text[e - 1])) --e;
        if (b < e) {
            std::string spaced(1, ' ');
            spaced.append(text, b, e - b);
            text = std::move(spaced);
            for (size_t pos = 0; (pos = text.find("<|", pos)) != std::string::npos;) {
                const size_t close = text.find("|>", pos + 2);
                if (close == std::string::npos) break;
                const std::string piece = text.substr(pos, close + 2 - pos);
                const int32_t id = tok_.token_id(piece);
                if (id >= eot_) {
                    return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                               "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)", piece.c_str(), id);
                }
                pos = close + 2;
            }
            std::vector<int32_t> ids;
            transcribe_status st = TRANSCRIBE_STATUS_OK;
            try {
                st = tok_.encode(text, ids);
            } catch (const std::invalid_argument&) {
                st = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            }
            if (st != TRANSCRIBE_STATUS_OK) {
                return err(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
            }
            for (int32_t id : ids) {
                if (id >= eot_ || id < 0) {
                    return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                               "whisper run: initial_prompt contains disallowed special token id %d", id);
                }
            }
            prompt_ = std::move(ids);
        }
    }
    if (static_cast<int64_t>(prompt_.size()) > C_) prompt_.erase(prompt_.begin(), prompt_.end() - C_);
    history_.clear();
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
    if (conditioning_ && P_ >= 0 && !history_.empty()) {
        prefix.push_back(P_);
        if (ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS) prefix.insert(prefix.end(), prompt_.begin(), prompt_.end());
        std::vector<int32_t> hist;
        for (const auto& slice : history_) {
            size_t len = slice.size();
            if (len >= 3 && slice[len - 2] >= ts_begin_ && slice[len - 2] < n_vocab_) len -= 1;
            hist.insert(hist.end(), slice.begin(), slice.begin() + static_cast<ptrdiff_t>(len));
        }
        const size_t keep = std::min(hist.size(), static_cast<size_t>(std::max(C_, 0)));
        prefix.insert(prefix.end(), hist.end() - static_cast<ptrdiff_t>(keep), hist.end());
    } else if (P_ >= 0 && !prompt_.empty() &&
               (first_window_ || ext_.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS)) {
        prefix.push_back(P_);
        prefix.insert(prefix.end(), prompt_.begin(), prompt_.end());
    }
    n_prefix_ = static_cast<int32_t>(prefix.size());
    full_prompt_ = prefix;
    full_prompt_.push_back(hp_.decoder_start_token_id);
    if (multilingual_) {
        full_prompt_.push_back(lang_token_);
        full_prompt_.push_back(task_token_);
    }
    if (!timestamps_) full_prompt_.push_back(hp_.no_timestamps_token_id);
    const int32_t n_prompt = static_cast<int32_t>(full_prompt_.size());
    if (n_prompt >= n_text_ctx_) {
        return err(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "whisper run: prefix length %d exceeds decoder context %lld", n_prompt,
                   static_cast<long long>(n_text_ctx_));
    }

    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
