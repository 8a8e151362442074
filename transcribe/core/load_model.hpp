#pragma once
// What every family's load entry does around filling its own model record.

#include <memory>

#include "core/model.hpp"
#include "ggml.h"

namespace transcribe {

// How every family's fill starts: the file's variant, else `fallback`; the
// family's capability defaults; no languages; then the file's capability flags
// and language lists over them.
transcribe_status read_model_header(transcribe_model& m, const ModelFile& file, const char* fallback,
                                    void (*defaults)(transcribe_model&));

// Makes a Model of the family `arch`, lets `fill` read the file into it and,
// when that succeeds, hands it out with the time the load took.
template <class Model, class Fill>
transcribe_status load_model(const ModelFile& file, const ArchOps& arch, transcribe_model** out, Fill fill) {
  if (out == nullptr || file.gguf.get() == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const int64_t start = ggml_time_us();
  auto m = std::make_unique<Model>();
  m->arch = &arch;
  if (transcribe_status st = fill(*m); st != TRANSCRIBE_STATUS_OK) return st;
  m->load_time_us = ggml_time_us() - start;
  *out = m.release();
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
