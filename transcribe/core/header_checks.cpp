/*
 * Refuses GGUF headers whose attention head counts or token ids cannot be right, before the values
 * are put to use. Both checks walk all keys and pick theirs by the ending of the name, so they
 * need no list of model families. Integers of different widths are brought to int64_t by
 * int_value, so the comparisons work on one type. The first bad key ends the walk with a logged
 * error, while a null context or a header without matching keys passes.
 */
#include "core/header_checks.hpp"

#include <climits>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace transcribe::gguf {
namespace {

// Matched at the end of a key and only after a dot.
constexpr std::string_view kHeads = "n_heads";

// The integer under `key`: false when absent or not an integer.
bool int_key(const gguf_context* g, const std::string& key, int64_t& n) {
  const int64_t id = gguf_find_key(g, key.c_str());
  return id >= 0 && int_value(g, id, n);
}

}  // namespace

// n is written only when the result is true, so callers can keep a preset value for other types.
bool int_value(const gguf_context* g, int64_t i, int64_t& n) {
  switch (gguf_get_kv_type(g, i)) {
    case GGUF_TYPE_UINT8: n = gguf_get_val_u8(g, i); return true;
    case GGUF_TYPE_INT8: n = gguf_get_val_i8(g, i); return true;
    case GGUF_TYPE_UINT16: n = gguf_get_val_u16(g, i); return true;
    case GGUF_TYPE_INT16: n = gguf_get_val_i16(g, i); return true;
    case GGUF_TYPE_UINT32: n = gguf_get_val_u32(g, i); return true;
    case GGUF_TYPE_INT32: n = gguf_get_val_i32(g, i); return true;
    case GGUF_TYPE_UINT64: {
      const uint64_t u = gguf_get_val_u64(g, i);
      // A plain cast would make 2^63 negative; clamping keeps an oversized value large, so upper
      // limits still catch it.
      n = u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
      return true;
    }
    case GGUF_TYPE_INT64: n = gguf_get_val_i64(g, i); return true;
    default: return false;
  }
}

transcribe_status check_head_widths(const gguf_context* g, const char* path) {
  if (g == nullptr) return TRANSCRIBE_STATUS_OK;
  constexpr transcribe_status kRefused = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const int64_t n_kv = gguf_get_n_kv(g);
  for (int64_t i = 0; i < n_kv; ++i) {
    const std::string_view key = gguf_get_key(g, i);
    // "a.n_heads" matches, while "a.enc_n_heads" and a bare "n_heads" do not. The length test
    // comes first, so that neither substr nor the index of the dot can start before the key.
    if (key.size() <= kHeads.size() || key.substr(key.size() - kHeads.size()) != kHeads ||
        key[key.size() - kHeads.size() - 1] != '.')
      continue;
    int64_t heads = 0;
    if (!int_value(g, i, heads)) continue;  // the family names a key of the wrong type
    // Keeps the trailing dot, so "a.n_heads" gives "a." and sibling names can be appended
    // directly.
    const std::string prefix(key.substr(0, key.size() - kHeads.size()));
    const std::string heads_key(key);
    const auto ll = [](int64_t v) { return static_cast<long long>(v); };
    // Has to come before the divisions below, where zero heads would divide by zero.
    if (heads < 1)
      return log_error(kRefused, "%s: %s = %lld: a model has at least one attention head", path, heads_key.c_str(),
                       ll(heads));
    int64_t width = 0;
    std::string from;
    // from names the key that gave the width, and empty means none yet. An integer head_dim
    // therefore wins over d_head, and either one skips the hidden size.
    for (const char* name : {"head_dim", "d_head"})
      if (from.empty() && int_key(g, prefix + name, width)) from = prefix + name;
    if (from.empty()) {
      for (const char* name : {"d_model", "hidden_size", "hidden"}) {
        int64_t hidden = 0;
        if (!int_key(g, prefix + name, hidden)) continue;
        from = prefix + name;
        // With a hidden size of 384, 6 heads are 64 wide and pass; 5 heads leave a remainder and
        // are refused; 384 heads divide evenly but are 1 wide, which the range check below
        // refuses.
        if (hidden % heads != 0)
          return log_error(kRefused, "%s: %s = %lld does not divide into %s = %lld heads", path, from.c_str(),
                           ll(hidden), heads_key.c_str(), ll(heads));
        width = hidden / heads;
        break;
      }
    }
    // When no key states a width, from is still empty and the range is not checked.
    if (!from.empty() && (width < kMinHeadWidth || width > kMaxHeadWidth))
      return log_error(kRefused, "%s: %s = %lld gives heads %lld wide (by %s); a head is %lld to %lld wide", path,
                       heads_key.c_str(), ll(heads), ll(width), from.c_str(), ll(kMinHeadWidth), ll(kMaxHeadWidth));
    int64_t kv_heads = 0;
    // kv_heads < 1 is tested first to keep zero out of the remainder. 8 heads with 2 n_kv_heads
    // form groups of 4; with 3 they are refused.
    if (int_key(g, prefix + "n_kv_heads", kv_heads) && (kv_heads < 1 || heads % kv_heads != 0))
      return log_error(kRefused, "%s: %s = %lld is not a whole number of %sn_kv_heads = %lld groups", path,
                       heads_key.c_str(), ll(heads), prefix.c_str(), ll(kv_heads));
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status check_token_ids(const gguf_context* g, const char* path) {
  if (g == nullptr) return TRANSCRIBE_STATUS_OK;
  constexpr std::string_view kId = "_id";
  const int64_t n_kv = gguf_get_n_kv(g);
  for (int64_t i = 0; i < n_kv; ++i) {
    const std::string_view key = gguf_get_key(g, i);
    if (key.size() <= kId.size() || key.substr(key.size() - kId.size()) != kId) continue;
    const gguf_type type = gguf_get_kv_type(g, i);
    // Read unsigned as unsigned, so the line shows what the file holds.
    uint64_t v = 0;
    // v stays 0 for types not handled here and for signed values up to INT32_MAX, negative ones
    // included, so those keys pass. 8-bit and 16-bit integers and i32 cannot exceed the limit
    // anyway.
    if (type == GGUF_TYPE_UINT32) v = gguf_get_val_u32(g, i);
    else if (type == GGUF_TYPE_UINT64) v = gguf_get_val_u64(g, i);
    else if (int64_t n = 0; type == GGUF_TYPE_INT64 && int_value(g, i, n) && n > INT32_MAX) v = static_cast<uint64_t>(n);
    // A u32 of 4000000000 is above 2147483647 and is refused, where a cast to int32_t would have
    // made it negative.
    if (v <= static_cast<uint64_t>(INT32_MAX)) continue;
    return log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "%s: %s = %llu is out of range for a token id (at most %d)",
                     path, gguf_get_key(g, i), static_cast<unsigned long long>(v), INT32_MAX);
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::gguf
