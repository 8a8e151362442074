// The caller's prompt from the run extension, read once for the single run
// and the batch run alike: the single run words what is wrong with it, a
// batch hands such a request to the single run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer/tokenizer.hpp"
#include "transcribe.h"
#include "whisper/types.hpp"

namespace transcribe::whisper {

// The previous-text token, or -1 when the model has none with an embedding row.
int32_t previous_text_token(const WhisperHParams& hp, const Tokenizer& tok);

struct PromptFault {
    enum Kind {
        kNone,
        kStartsWithPrevious,  // prompt_tokens[0] is the previous-text token
        kIdOutOfRange,        // prompt_tokens[index] = id is not a text token
        kSpecialPiece,        // initial_prompt names a special token (piece, id)
        kEncodeFailed,        // the tokenizer refused initial_prompt
        kSpecialId,           // initial_prompt encodes to a special token id
    };
    Kind kind = kNone;
    uint64_t index = 0;
    int32_t id = 0;
    std::string piece;
};

// prompt_tokens as given, else initial_prompt trimmed of blanks, behind one
// space, encoded; only the last `cap` tokens are kept. Ids must lie below
// eot. Nothing is written to `out` on a fault.
PromptFault read_caller_prompt(const transcribe_whisper_run_ext& ext, const Tokenizer& tok, int32_t prev, int32_t eot,
                               int32_t cap, std::vector<int32_t>& out);

}  // namespace transcribe::whisper
