// A model file held in memory and written back with a script of edits from a fuzz input: its
// keys (values, types, presence, array lengths and elements) and its tensors (count, names,
// shapes, types, values). A byte flip in a whole file mostly breaks the GGUF framing; edits
// keep the file readable, so the fuzzer reaches the loaders' and graphs' own checks.
#pragma once

#include <string>

#include "fuzz_input.hpp"
#include "ggml.h"
#include "gguf.h"

namespace transcribe::fuzz {

class HeldModel {
 public:
  HeldModel() = default;
  HeldModel(const HeldModel&) = delete;
  HeldModel& operator=(const HeldModel&) = delete;
  HeldModel(HeldModel&& other) noexcept;
  ~HeldModel();

  // Reads the file whole, tensor data included.
  static bool read(const std::string& path, HeldModel& out);

  const gguf_context* keys() const { return gguf_; }

  // Writes the model with the edits the input spells (at most `most_edits` of them); keys
  // may also be taken from `donors`, the keys of other models. False when the file could
  // not be written.
  bool write_edited(FuzzInput& in, const gguf_context* donors, int most_edits, const std::string& path) const;

 private:
  gguf_context* gguf_ = nullptr;
  ggml_context* data_ = nullptr;
};

// One context holding every key of the given models (the last one wins).
gguf_context* union_of_keys(const HeldModel* const* models, std::size_t n);

}  // namespace transcribe::fuzz
