/*
 * Turns the string array under `general.languages` in a GGUF file's metadata into a vector, and
 * gives nullopt alike for an unreadable file, a missing or differently typed key, and an empty
 * list.
 */
#include "cli/model_header.hpp"

#include <gguf.h>

#include <memory>

namespace transcribe::cli {
namespace {

struct GgufFree {
    void operator()(gguf_context* c) const { gguf_free(c); }
};

}  // namespace

std::optional<std::vector<std::string>> listed_languages(const std::string& model_path) {
    // Metadata and tensor descriptions only; no tensor data is read.
    const gguf_init_params params{true, nullptr};
    const std::unique_ptr<gguf_context, GgufFree> ctx(gguf_init_from_file(model_path.c_str(), params));
    if (!ctx) return std::nullopt;
    const int64_t key = gguf_find_key(ctx.get(), "general.languages");
    // The order matters: gguf's getters abort on a bad key index or a wrong type instead of
    // returning an error.
    if (key < 0 || gguf_get_kv_type(ctx.get(), key) != GGUF_TYPE_ARRAY ||
        gguf_get_arr_type(ctx.get(), key) != GGUF_TYPE_STRING)
        return std::nullopt;
    std::vector<std::string> codes;
    for (size_t i = 0, n = gguf_get_arr_n(ctx.get(), key); i < n; ++i) {
        const char* code = gguf_get_arr_str(ctx.get(), key, i);
        if (code != nullptr && *code != '\0') codes.emplace_back(code);
    }
    // An array of nothing but empty strings ends here too, so a returned vector has at least one
    // code.
    if (codes.empty()) return std::nullopt;
    return codes;
}

}  // namespace transcribe::cli
