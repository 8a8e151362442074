/*
 * Reads typed values out of a GGUF header in layers. The find functions look a key up, compare its
 * stored type and return 0, 1 or 2 without logging. The require and optional functions turn that
 * result into a status and log the failing key with the caller's name. The last two functions use
 * the find layer directly to fill capability flags and the model's language lists. Destinations
 * are written only after a value has been read, and the layers above rely on this for defaults.
 */
#include "core/gguf_read.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/model.hpp"

namespace transcribe::gguf {
namespace {

// Index of `key` when it holds `type`; -1 absent, -2 another type.
int64_t typed_key(const gguf_context* ctx, const char* key, gguf_type type) {
  // A null context or key counts as an absent key, so optional getters fall back to their default
  // instead of failing.
  if (ctx == nullptr || key == nullptr) return -1;
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return -1;
  // Valid indices start at 0, which leaves the negative numbers free to tell the two failures
  // apart.
  return gguf_get_kv_type(ctx, id) == type ? id : -2;
}

// Shared body of the scalar getters. The caller must pair type with the matching get function,
// because ggml's getters expect the stored type to be the one they read.
template <class T, class Get>
int find_scalar(const gguf_context* ctx, const char* key, gguf_type type, T& out, Get get) {
  const int64_t id = typed_key(ctx, key, type);
  if (id == -1) return 0;
  if (id < 0) return 2;
  out = get(ctx, id);
  return 1;
}

void log_required(const char* who, const char* key) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: required KV \"%s\" missing or wrong type", who, key);
}

void log_wrong_type(const char* who, const char* key) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: optional KV \"%s\" has wrong type", who, key);
}

}  // namespace

int find_str(const gguf_context* ctx, const char* key, std::string& out) {
  const int64_t id = typed_key(ctx, key, GGUF_TYPE_STRING);
  if (id == -1) return 0;
  if (id < 0) return 2;
  const char* s = gguf_get_val_str(ctx, id);
  if (s == nullptr) return 2;
  // Copies the text, so the result stays valid after the GGUF context is freed.
  out = s;
  return 1;
}

int find_bool(const gguf_context* ctx, const char* key, bool& out) {
  return find_scalar(ctx, key, GGUF_TYPE_BOOL, out, gguf_get_val_bool);
}

int find_u32(const gguf_context* ctx, const char* key, uint32_t& out) {
  return find_scalar(ctx, key, GGUF_TYPE_UINT32, out, gguf_get_val_u32);
}

int find_i32(const gguf_context* ctx, const char* key, int32_t& out) {
  return find_scalar(ctx, key, GGUF_TYPE_INT32, out, gguf_get_val_i32);
}

int find_f32(const gguf_context* ctx, const char* key, float& out) {
  return find_scalar(ctx, key, GGUF_TYPE_FLOAT32, out, gguf_get_val_f32);
}

int find_int(const gguf_context* ctx, const char* key, int32_t& out) {
  if (ctx == nullptr || key == nullptr) return 0;
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return 0;
  switch (gguf_get_kv_type(ctx, id)) {
    case GGUF_TYPE_INT32: out = gguf_get_val_i32(ctx, id); return 1;
    // Values above INT32_MAX come out negative: 3000000000 is stored as -1294967296. Callers that
    // care about the range have to check it themselves.
    case GGUF_TYPE_UINT32: out = static_cast<int32_t>(gguf_get_val_u32(ctx, id)); return 1;
    default: return 2;
  }
}

int find_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
  const int64_t id = typed_key(ctx, key, GGUF_TYPE_ARRAY);
  if (id == -1) return 0;
  // The index is tested first, as -2 must not reach gguf_get_arr_type. An array of another element
  // type counts as a wrong type.
  if (id < 0 || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) return 2;
  const size_t n = gguf_get_arr_n(ctx, id);
  // Filled apart from out, so an unreadable entry halfway through leaves the caller's list as it
  // was. An empty array counts as found and empties out.
  std::vector<std::string> list;
  list.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* s = gguf_get_arr_str(ctx, id, i);
    if (s == nullptr) return 2;
    list.emplace_back(s);
  }
  out = std::move(list);
  return 1;
}

int find_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
  const int64_t id = typed_key(ctx, key, GGUF_TYPE_ARRAY);
  if (id == -1) return 0;
  if (id < 0 || gguf_get_arr_type(ctx, id) != GGUF_TYPE_INT32) return 2;
  const size_t n = gguf_get_arr_n(ctx, id);
  // The data pointer is asked for only when there are elements. With n at 0 both ends of the
  // assign below are null, which is a valid empty range.
  const auto* data = static_cast<const int32_t*>(n > 0 ? gguf_get_arr_data(ctx, id) : nullptr);
  if (data == nullptr && n > 0) return 2;
  out.assign(data, data + n);
  return 1;
}

transcribe_status require_u32(const gguf_context* ctx, const char* key, const char* who, uint32_t& out) {
  // Absent (0) and mistyped (2) end in the same message and status, and out keeps its old value in
  // both cases.
  if (find_u32(ctx, key, out) == 1) return TRANSCRIBE_STATUS_OK;
  log_required(who, key);
  return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status require_f32(const gguf_context* ctx, const char* key, const char* who, float& out) {
  if (find_f32(ctx, key, out) == 1) return TRANSCRIBE_STATUS_OK;
  log_required(who, key);
  return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status require_str(const gguf_context* ctx, const char* key, const char* who, std::string& out) {
  if (find_str(ctx, key, out) == 1) return TRANSCRIBE_STATUS_OK;
  log_required(who, key);
  return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status optional_bool(const gguf_context* ctx, const char* key, const char* who, bool def, bool& out) {
  // Starts as the default, and find_bool leaves it alone when the key is absent, so one assignment
  // at the end serves both cases. On a wrong type, out is not touched.
  bool v = def;
  if (find_bool(ctx, key, v) == 2) {
    log_wrong_type(who, key);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  out = v;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status optional_str(const gguf_context* ctx, const char* key, const char* who, const char* def,
                               std::string& out) {
  // A null default is taken as empty text, since building a std::string from null is undefined.
  std::string v = def != nullptr ? def : "";
  if (find_str(ctx, key, v) == 2) {
    log_wrong_type(who, key);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  out = std::move(v);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status optional_i32(const gguf_context* ctx, const char* key, const char* who, int32_t def, int32_t& out) {
  int32_t v = def;
  // Only a signed 32-bit value is accepted: a key stored as u32 counts as mistyped here, unlike in
  // find_int.
  if (find_i32(ctx, key, v) == 2) {
    log_wrong_type(who, key);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  out = v;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status read_capability_flags(const gguf_context* ctx, transcribe_capabilities& caps) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const std::pair<const char*, bool*> flags[] = {
      {"stt.capability.translate", &caps.translate},
      {"stt.capability.lang_detect", &caps.lang_detect},
      {"stt.capability.streaming", &caps.streaming},
  };
  for (const auto& [key, dest] : flags)
    if (find_bool(ctx, key, *dest) == 2) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status read_language_metadata(const gguf_context* ctx, transcribe_model& model) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  using Setter = void (transcribe_model::*)(std::vector<std::string>);
  const std::pair<const char*, Setter> lists[] = {
      {"general.languages", &transcribe_model::set_languages},
      {"stt.translation.target_languages", &transcribe_model::set_target_languages},
      {"stt.translation.pairs", &transcribe_model::set_translation_pairs},
  };
  for (const auto& [key, set] : lists) {
    // A fresh list for each key, because the previous one may have been moved into the model.
    std::vector<std::string> list;
    const int r = find_str_array(ctx, key, list);
    if (r == 2) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The setter runs only for a key that is present, even if its array is empty; an absent key
    // leaves the model's list alone. Lists set before a later failure stay set.
    if (r == 1) (model.*set)(std::move(list));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::gguf
