// The refusals of a model file that come with no line of their own, so the model targets
// do not count them as silent failures.
#pragma once

#include <cstdint>
#include <string>

#include "gguf.h"

namespace transcribe::fuzz {

// A capability flag that is not a bool, or a language list that is not an array of
// strings, is refused with 4 and no line of its own.
inline bool refused_without_a_line(const std::string& path) {
  gguf_init_params params{};
  params.no_alloc = true;
  gguf_context* g = gguf_init_from_file(path.c_str(), params);
  if (g == nullptr) return false;
  bool bare = false;
  for (const char* key : {"stt.capability.translate", "stt.capability.lang_detect", "stt.capability.streaming"}) {
    const int64_t i = gguf_find_key(g, key);
    bare = bare || (i >= 0 && gguf_get_kv_type(g, i) != GGUF_TYPE_BOOL);
  }
  for (const char* key : {"general.languages", "stt.translation.target_languages", "stt.translation.pairs"}) {
    const int64_t i = gguf_find_key(g, key);
    bare = bare ||
           (i >= 0 && (gguf_get_kv_type(g, i) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, i) != GGUF_TYPE_STRING));
  }
  gguf_free(g);
  return bare;
}

}  // namespace transcribe::fuzz
