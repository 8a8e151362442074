// Typed getters over ggml's GGUF reader, so that a missing or mistyped key is
// reported the same way by every family.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gguf.h"
#include "transcribe.h"

struct transcribe_model;

namespace transcribe::gguf {

// Find getters: 0 absent (destination untouched), 1 found and stored,
// 2 present with another type or unreadable (destination untouched). No log.
int find_str(const gguf_context* ctx, const char* key, std::string& out);
int find_bool(const gguf_context* ctx, const char* key, bool& out);
int find_u32(const gguf_context* ctx, const char* key, uint32_t& out);
int find_i32(const gguf_context* ctx, const char* key, int32_t& out);
int find_f32(const gguf_context* ctx, const char* key, float& out);
// Accepts i32 or u32 (a u32 is stored bit for bit).
int find_int(const gguf_context* ctx, const char* key, int32_t& out);
int find_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out);
int find_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

// Require getters: 0 found, else 4 after "<who>: required KV \"<key>\" missing or wrong type".
transcribe_status require_u32(const gguf_context* ctx, const char* key, const char* who, uint32_t& out);
transcribe_status require_f32(const gguf_context* ctx, const char* key, const char* who, float& out);
transcribe_status require_str(const gguf_context* ctx, const char* key, const char* who, std::string& out);

// Optional getters: absent stores the default; a present key of another type
// gives 4 after "<who>: optional KV \"<key>\" has wrong type".
transcribe_status optional_bool(const gguf_context* ctx, const char* key, const char* who, bool def, bool& out);
transcribe_status optional_str(const gguf_context* ctx, const char* key, const char* who, const char* def,
                               std::string& out);
transcribe_status optional_i32(const gguf_context* ctx, const char* key, const char* who, int32_t def, int32_t& out);

// stt.capability.{translate,lang_detect,streaming}: 1 for a NULL context, 4 for a wrong type.
transcribe_status read_capability_flags(const gguf_context* ctx, transcribe_capabilities& caps);

// general.languages, stt.translation.target_languages, stt.translation.pairs.
transcribe_status read_language_metadata(const gguf_context* ctx, transcribe_model& model);

}  // namespace transcribe::gguf
