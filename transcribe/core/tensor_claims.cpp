/*
 * Collects the names of tensors found on a thread into the set owned by that thread's live scope,
 * then checks a file's tensor list against that set and fails at the first name absent.
 */
#include "core/tensor_claims.hpp"

#include "core/log.hpp"

namespace transcribe::gguf {
namespace {
// Points into the live scope's own set, so that scope must be destroyed on the thread that made
// it.
thread_local std::set<std::string>* current = nullptr;
}  // namespace

TensorClaims::TensorClaims() : active_(current == nullptr) {
  if (active_) current = &names_;
}

TensorClaims::~TensorClaims() {
  // An inner scope leaves the pointer alone, or the outer one would stop noting names.
  if (active_) current = nullptr;
}

bool TensorClaims::taken(const char* name) const { return name != nullptr && names_.count(name) != 0; }

void claim(const char* name) {
  if (current != nullptr && name != nullptr) current->emplace(name);
}

ggml_tensor* take_tensor(ggml_context* ctx, const char* name) {
  ggml_tensor* t = (ctx != nullptr && name != nullptr) ? ggml_get_tensor(ctx, name) : nullptr;
  if (t != nullptr) claim(name);
  return t;
}

// Needs the outermost scope: an inner one's set stays empty, so a file with any tensor would fail.
transcribe_status check_all_taken(const gguf_context* gguf, const TensorClaims& claims, const char* path) {
  if (gguf == nullptr) return TRANSCRIBE_STATUS_OK;
  const int64_t n = gguf_get_n_tensors(gguf);
  for (int64_t i = 0; i < n; ++i) {
    const char* name = gguf_get_tensor_name(gguf, i);
    if (claims.taken(name)) continue;
    return log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
                     "%s: tensor \"%s\" is used by no part of the model: the file's header (its layer counts or "
                     "options) does not describe its tensors",
                     path, name != nullptr ? name : "(null)");
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::gguf
