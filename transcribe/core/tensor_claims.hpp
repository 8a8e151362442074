// Which of a file's tensors the family loading it took. A tensor that no part
// of the model takes means the header and the tensors disagree (a layer count
// below the file's layers, say), and the model would run without weights the
// file meant it to have.
#pragma once

#include <set>
#include <string>

#include "ggml.h"
#include "gguf.h"
#include "transcribe.h"

namespace transcribe::gguf {

// While one lives, the tensors looked up on this thread (check_tensor, take_tensor,
// read_f32_tensor) are noted in it. Scopes do not nest: an inner one notes nothing.
class TensorClaims {
 public:
  TensorClaims();
  ~TensorClaims();
  TensorClaims(const TensorClaims&) = delete;
  TensorClaims& operator=(const TensorClaims&) = delete;

  bool taken(const char* name) const;

 private:
  friend void claim(const char* name);
  std::set<std::string> names_;
  bool active_;
};

// Notes `name` in this thread's scope, if there is one.
void claim(const char* name);

// The tensor `name` of `ctx`, noted as taken when it is there; NULL when not.
ggml_tensor* take_tensor(ggml_context* ctx, const char* name);

// 0 when every tensor of `gguf` was taken; else 4 after a line naming the first that was not.
transcribe_status check_all_taken(const gguf_context* gguf, const TensorClaims& claims, const char* path);

}  // namespace transcribe::gguf
