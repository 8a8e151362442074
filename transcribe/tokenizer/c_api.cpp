// Text to token ids through the model's own tokenizer.
#include <climits>
#include <cstring>
#include <vector>

#include "core/contain.hpp"
#include "core/model.hpp"
#include "tokenizer/tokenizer.hpp"

// Returns the number of ids written, or the negated count when they do not fit. INT32_MIN marks
// failure and cannot clash with a size, because the lowest size answer is -INT32_MAX.
extern "C" TRANSCRIBE_API int32_t transcribe_tokenize(const transcribe_model* model, const char* text, int32_t* tokens,
                                                      int32_t n_max) {
  return transcribe::contain_value<int32_t>("transcribe_tokenize", INT32_MIN, [&]() -> int32_t {
    if (!text || !model) return INT32_MIN;
    const transcribe::Tokenizer* tok = model->tokenizer();
    if (!tok) return INT32_MIN;
    std::vector<int32_t> ids;
    if (tok->encode(text, ids) != TRANSCRIBE_STATUS_OK) return INT32_MIN;
    if (ids.size() > static_cast<size_t>(INT32_MAX)) return INT32_MIN;
    int32_t k = static_cast<int32_t>(ids.size());
    // Runs before the null check on tokens, so null with n_max 0 asks for the size: five ids give
    // -5.
    if (k > n_max) return -k;
    if (k > 0 && !tokens) return INT32_MIN;
    if (k > 0) std::memcpy(tokens, ids.data(), ids.size() * sizeof(int32_t));
    return k;
  });
}
