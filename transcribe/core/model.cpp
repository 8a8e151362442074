#include "core/model.hpp"

#include <filesystem>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/gguf_read.hpp"
#include "core/header_checks.hpp"
#include "core/log.hpp"
#include "ggml.h"

namespace transcribe {

void init_clock_once() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_time_init(); });
}

namespace {

// An integer key whose name ends in "layers" ("stt.whisper.encoder.n_layers", "sub_n_layers", ...).
bool is_layer_count(const gguf_context* g, int64_t i, int64_t& n) {
  const std::string_view key = gguf_get_key(g, i);
  if (key.size() < 6 || key.substr(key.size() - 6) != "layers") return false;
  return gguf::int_value(g, i, n);
}

}  // namespace

transcribe_status read_model_file(ModelFile& file, const char* path) {
  if (path == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  file.path = path;
  std::error_code ec;
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: no such file", path);
    return TRANSCRIBE_STATUS_FILE_NOT_FOUND;
  }

  gguf_init_params params{};
  params.no_alloc = true;
  ggml_context* tensors = nullptr;
  params.ctx = &tensors;
  file.gguf.reset(gguf_init_from_file(path, params));
  file.tensors.reset(tensors);
  if (file.gguf.get() == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

  // ggml logs why it refused a file; the refusals below are ours to explain.
  if (gguf::find_str(file.gguf.get(), "general.architecture", file.architecture) != 1) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: general.architecture is missing or not a string", path);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (gguf::find_str(file.gguf.get(), "stt.variant", file.variant) == 2) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: stt.variant is not a string", path);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }

  const int64_t n_kv = gguf_get_n_kv(file.gguf.get());
  const int64_t n_tensors = gguf_get_n_tensors(file.gguf.get());
  for (int64_t i = 0; i < n_kv; ++i) {
    // Every layer has weights of its own, so a layer count above the file's tensor count is damage;
    // refusing it here keeps a family from sizing its per-layer arrays from it.
    // Counts past the 32-bit range are left to the family, which refuses them as out of range.
    if (int64_t n = 0; is_layer_count(file.gguf.get(), i, n) && n > n_tensors && n <= INT32_MAX) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: %s = %lld is more layers than the file has tensors (%lld)", path,
                 gguf_get_key(file.gguf.get(), i), static_cast<long long>(n), static_cast<long long>(n_tensors));
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (gguf_get_kv_type(file.gguf.get(), i) != GGUF_TYPE_STRING) continue;
    const char* key = gguf_get_key(file.gguf.get(), i);
    const char* val = gguf_get_val_str(file.gguf.get(), i);
    if (key == nullptr || val == nullptr) continue;
    file.metadata.emplace(key, val);  // a repeated key keeps its first value
  }
  return gguf::check_token_ids(file.gguf.get(), path);
}

}  // namespace transcribe

transcribe_model::transcribe_model() { transcribe_capabilities_init(&capabilities); }

transcribe_model::~transcribe_model() = default;

namespace {

void rebuild(std::vector<std::string>& store, std::vector<const char*>& ptrs, int32_t& count,
             const char* const*& list) {
  ptrs.clear();
  ptrs.reserve(store.size());
  for (const std::string& s : store) ptrs.push_back(s.c_str());
  count = static_cast<int32_t>(ptrs.size());
  list = ptrs.empty() ? nullptr : ptrs.data();
}

}  // namespace

void transcribe_model::set_languages(std::vector<std::string> codes) {
  language_store = std::move(codes);
  rebuild(language_store, language_ptrs, capabilities.n_languages, capabilities.languages);
}

void transcribe_model::set_target_languages(std::vector<std::string> codes) {
  target_store = std::move(codes);
  rebuild(target_store, target_ptrs, capabilities.n_target_languages, capabilities.target_languages);
}

void transcribe_model::set_translation_pairs(std::vector<std::string> pairs) { translation_pairs = std::move(pairs); }

bool transcribe_model::accepts_translation_pair(const char* source, const char* target) const {
  if (translation_pairs.empty()) return true;
  if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
  std::string pair = std::string(source) + ">" + target;
  for (const std::string& p : translation_pairs)
    if (p == pair) return true;
  return false;
}
