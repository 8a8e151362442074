/*
 * Opens a model file's GGUF metadata and answers from it which languages the model lists, whether
 * and between which languages it translates, whether it detects the language, and its
 * architecture. A lookup finds the key, checks the stored type and then reads, so a key that is
 * absent or of another type gives no answer. The answers are copied out before the context is
 * freed on return.
 */
#include "cli/engine/model_header.hpp"

#include <ggml-cpp.h>
#include <gguf.h>

#include <string_view>

namespace transcribe::cli {
namespace {

// The families whose loaders let a model translate unless its file says it
// cannot; every other family's files never translate.
constexpr std::string_view kTranslating[] = {"whisper", "canary", "voxtral", "granite_speech"};

std::optional<std::vector<std::string>> strings(const gguf_context* ctx, const char* name) {
    const int64_t key = gguf_find_key(ctx, name);
    // The checks must come before the reads, in this order: gguf's getters abort on a key out of
    // range or a value of another type.
    if (key < 0 || gguf_get_kv_type(ctx, key) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, key) != GGUF_TYPE_STRING)
        return std::nullopt;
    std::vector<std::string> codes;
    for (size_t i = 0, n = gguf_get_arr_n(ctx, key); i < n; ++i) {
        const char* code = gguf_get_arr_str(ctx, key, i);
        if (code != nullptr && *code != '\0') codes.emplace_back(code);
    }
    // A list with nothing but empty strings counts as no list, so a vector that is returned has at
    // least one code.
    if (codes.empty()) return std::nullopt;
    return codes;
}

std::optional<bool> flag(const gguf_context* ctx, const char* name) {
    const int64_t key = gguf_find_key(ctx, name);
    if (key < 0 || gguf_get_kv_type(ctx, key) != GGUF_TYPE_BOOL) return std::nullopt;
    return gguf_get_val_bool(ctx, key);
}

std::optional<bool> translates(const gguf_context* ctx) {
    // The file's own key outranks the family: false holds even for "whisper", and a key that is
    // not a bool gives nothing, with no fallback to the architecture.
    if (const int64_t key = gguf_find_key(ctx, "stt.capability.translate"); key >= 0)
        return gguf_get_kv_type(ctx, key) == GGUF_TYPE_BOOL ? std::optional<bool>(gguf_get_val_bool(ctx, key))
                                                            : std::nullopt;
    const int64_t arch = gguf_find_key(ctx, "general.architecture");
    if (arch < 0 || gguf_get_kv_type(ctx, arch) != GGUF_TYPE_STRING) return std::nullopt;
    const std::string_view name = gguf_get_val_str(ctx, arch);
    for (const std::string_view family : kTranslating)
        if (name == family) return true;
    // A named architecture outside the list is a definite no, unlike the missing name above, which
    // leaves the question open.
    return false;
}

}  // namespace

std::optional<ModelHeader> read_model_header(const std::string& model_path) {
    // Metadata and tensor descriptions only; no tensor data is read.
    const gguf_init_params params{true, nullptr};
    const gguf_context_ptr ctx(gguf_init_from_file(model_path.c_str(), params));
    if (!ctx) return std::nullopt;
    // The values follow the order of ModelHeader's members. Languages, targets and pairs have the
    // same type, so a swap would still compile.
    ModelHeader h{strings(ctx.get(), "general.languages"), translates(ctx.get()),
                  strings(ctx.get(), "stt.translation.target_languages"), strings(ctx.get(), "stt.translation.pairs"),
                  flag(ctx.get(), "stt.capability.lang_detect"), {}};
    if (const int64_t arch = gguf_find_key(ctx.get(), "general.architecture");
        arch >= 0 && gguf_get_kv_type(ctx.get(), arch) == GGUF_TYPE_STRING)
        h.architecture = gguf_get_val_str(ctx.get(), arch);
    return h;
}

}  // namespace transcribe::cli
