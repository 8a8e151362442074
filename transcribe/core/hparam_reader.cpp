/*
 * Reads typed hyper-parameters from a GGUF context and checks them against limits before handing
 * them to a family. A read runs while `st` is OK and stores its own result there, so a caller can
 * list its reads in a row and test `st` once at the end. Integer sizes pass through `bound`, and
 * refusals made here go through `refuse`, which logs one line and supplies the load error kept in
 * `st`.
 */
#include "core/hparam_reader.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "core/gguf_read.hpp"
#include "core/log.hpp"

namespace transcribe::gguf {

// With max_size 1048576, an at_most of 4096 gives 4096 and an at_most of 0 gives 1048576. If both
// are 0 the result is 0, which the callers take as no check.
uint32_t HparamReader::bound(uint32_t at_most) const {
  if (max_size == 0) return at_most;
  return at_most != 0 && at_most < max_size ? at_most : max_size;
}

// `who` is kept as a pointer, so the text must outlive the reader.
HparamReader bounded_reader(const gguf_context* ctx, const char* who) {
  HparamReader r{ctx, who, kMaxHparamSize};
  if (ctx == nullptr) r.st = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return r;
}

transcribe_status out_of_range(const char* who, const char* key, uint32_t v, uint32_t bound) {
  return refuse("%s: \"%s\" = %u is out of range (at most %u)", who, key, v, bound);
}

transcribe_status refuse(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The finished text goes in as an argument, not as the format, so a percent sign in a key is not
  // interpreted a second time.
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", text);
  return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status check_frontend_sizes(const char* who, int32_t num_mels, int32_t n_fft, int32_t win_length,
                                       int32_t hop_length, int32_t sample_rate) {
  // The limits are cast to signed so that a negative size compares as negative. The window needs
  // no limit of its own, since n_fft already caps it: 400 and 400 pass, 401 fails as odd.
  if (num_mels < 1 || num_mels > static_cast<int32_t>(kMaxMels) || n_fft < 2 || n_fft % 2 != 0 ||
      n_fft > static_cast<int32_t>(kMaxFft) || win_length < 1 || win_length > n_fft || hop_length < 1 ||
      hop_length > static_cast<int32_t>(kMaxFft) || sample_rate < 1 || sample_rate > static_cast<int32_t>(kMaxSampleRate))
    return refuse("%s: frontend sizes invalid (num_mels=%d n_fft=%d win_length=%d hop_length=%d sample_rate=%d)", who,
                  num_mels, n_fft, win_length, hop_length, sample_rate);
  return TRANSCRIBE_STATUS_OK;
}

void HparamReader::u32(const char* key, int32_t& out, uint32_t at_most) {
  if (st != TRANSCRIBE_STATUS_OK) return;
  // Reading into a local leaves `out` untouched when the read or the range check fails.
  uint32_t v = 0;
  st = require_u32(ctx, key, who, v);
  const uint32_t most = bound(at_most);
  if (st == TRANSCRIBE_STATUS_OK && most != 0 && v > most) st = out_of_range(who, key, v, most);
  if (st == TRANSCRIBE_STATUS_OK) out = static_cast<int32_t>(v);
}

void HparamReader::opt_u32(const char* key, int32_t& out, uint32_t at_most) {
  if (st != TRANSCRIBE_STATUS_OK) return;
  uint32_t v = 0;
  const int found = find_u32(ctx, key, v);
  const uint32_t most = bound(at_most);
  // `found` is 2 for a wrong type and 1 for a usable value; otherwise no branch runs and `st`
  // stays OK.
  if (found == 2) st = refuse("%s: \"%s\" has wrong type", who, key);
  else if (found == 1 && most != 0 && v > most) st = out_of_range(who, key, v, most);
  else if (found == 1) out = static_cast<int32_t>(v);
}

void HparamReader::opt_i32(const char* key, int32_t def, int32_t& out) {
  if (st == TRANSCRIBE_STATUS_OK) st = optional_i32(ctx, key, who, def, out);
}

void HparamReader::f32(const char* key, float& out) {
  if (st == TRANSCRIBE_STATUS_OK) st = require_f32(ctx, key, who, out);
}

void HparamReader::opt_f32(const char* key, float def, float& out) {
  if (st != TRANSCRIBE_STATUS_OK) return;
  float v = def;
  const int found = find_f32(ctx, key, v);
  if (found == 2) st = refuse("%s: optional KV \"%s\" has wrong type", who, key);
  else out = found == 1 ? v : def;
}

void HparamReader::eps(const char* key, float& out) {
  if (st != TRANSCRIBE_STATUS_OK) return;
  float v = 0.0f;
  st = require_f32(ctx, key, who, v);
  // Written as a negated condition so that NaN is refused along with infinities and negatives; 0
  // passes.
  if (st == TRANSCRIBE_STATUS_OK && !(std::isfinite(v) && v >= 0.0f))
    st = refuse("%s: \"%s\" = %g is not a finite epsilon of at least 0", who, key, static_cast<double>(v));
  if (st == TRANSCRIBE_STATUS_OK) out = v;
}

void HparamReader::positive(const char* key, int32_t& out) {
  if (st != TRANSCRIBE_STATUS_OK) return;
  int32_t v = 0;
  // Going through u32 applies max_size as well, and the local keeps a refused 0 out of `out`.
  u32(key, v);
  if (st == TRANSCRIBE_STATUS_OK && v < 1) st = refuse("%s: \"%s\" = %d must be at least 1", who, key, v);
  if (st == TRANSCRIBE_STATUS_OK) out = v;
}

void HparamReader::str(const char* key, std::string& out) {
  if (st == TRANSCRIBE_STATUS_OK) st = require_str(ctx, key, who, out);
}

void HparamReader::opt_str(const char* key, const char* def, std::string& out) {
  if (st == TRANSCRIBE_STATUS_OK) st = optional_str(ctx, key, who, def, out);
}

void HparamReader::opt_bool(const char* key, bool def, bool& out) {
  if (st == TRANSCRIBE_STATUS_OK) st = optional_bool(ctx, key, who, def, out);
}

void HparamReader::ids(const char* key, std::vector<int32_t>& out) {
  if (st != TRANSCRIBE_STATUS_OK) return;
  const int found = find_i32_array(ctx, key, out);
  if (found == 0) st = refuse("%s: missing required KV %s", who, key);
  else if (found == 2) st = refuse("%s: KV %s has wrong type (want i32 array)", who, key);
  else if (out.empty()) st = refuse("%s: KV %s is an empty array", who, key);
}

void HparamReader::sizes(const std::string& prefix, std::initializer_list<Size> keys) {
  // The joined key is a temporary that lives until the call returns. After a failure the remaining
  // calls return at once, while sizes read earlier stay written.
  for (const Size& k : keys) u32((prefix + k.name).c_str(), *k.out);
}

}  // namespace transcribe::gguf
