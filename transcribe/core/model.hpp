// The model base class, the file record handed to family loaders and the
// lookup of architecture records. The records themselves are listed above
// the core, where the families are (families/).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "core/mapped_file.hpp"
#include "gguf.h"
#include "transcribe.h"

namespace transcribe {

class Tokenizer;
struct ModelFile;

// One static record per architecture; a family leaves empty what it lacks.
struct ArchOps {
  const char* name = nullptr;
  transcribe_status (*load)(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out) = nullptr;
  transcribe_status (*session_init)(transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out) = nullptr;
  transcribe_status (*run)(transcribe_session* s, const float* pcm, int32_t n_samples,
                           const transcribe_run_params* params) = nullptr;
  transcribe_status (*run_batch)(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                 const transcribe_run_params* params) = nullptr;
  transcribe_status (*stream_prepare)(transcribe_session* s, const transcribe_run_params* run,
                                      const transcribe_stream_params* stream) = nullptr;
  transcribe_status (*stream_begin)(transcribe_session* s, const transcribe_run_params* run,
                                    const transcribe_stream_params* stream) = nullptr;
  transcribe_status (*stream_feed)(transcribe_session* s, const float* pcm, int32_t n_samples,
                                   transcribe_stream_update* update) = nullptr;
  transcribe_status (*stream_finalize)(transcribe_session* s, transcribe_stream_update* update) = nullptr;
  void (*stream_reset)(transcribe_session* s) = nullptr;
  bool (*accepts_ext_kind)(const transcribe_model* model, int32_t where, uint32_t kind) = nullptr;
  transcribe_status (*validate_run_ext)(transcribe_session* s, const transcribe_run_params* params) = nullptr;
  // A file format of the family's own, told apart from GGUF by its first
  // four bytes read little-endian (0: none), and its loader.
  uint32_t own_file_magic = 0;
  transcribe_status (*load_own_file)(const char* path, const transcribe_model_load_params* params,
                                     transcribe_model** out) = nullptr;
  // Streams say how many leading tokens, words or segments are settled.
  bool reports_settled_counts = false;
};

// The open GGUF file during a load. Owns its GGUF context.
struct ModelFile {
  std::string path;
  std::string architecture;
  std::string variant;  // empty when the file has no stt.variant
  std::map<std::string, std::string> metadata;  // every string-valued key
  gguf_context_ptr gguf;
  // The tensors' records from the same parse of the header, which the first load of the weights
  // takes (parsing a large vocabulary's header again cost a Whisper load some 20 ms).
  mutable ggml_context_ptr tensors;
};

// Every architecture record, in search order; defined with the families.
std::span<const ArchOps* const> arch_records();

// First record, in search order, named `name`; NULL when none.
const ArchOps* find_arch_ops(const char* name);

// First record whose own file format starts with `magic`; NULL when none.
const ArchOps* find_arch_by_file_magic(uint32_t magic);

// Opens the GGUF header of `path` into `file` (no tensor data).
transcribe_status read_model_file(ModelFile& file, const char* path);

// ggml's clock, started once per process.
void init_clock_once();

}  // namespace transcribe

// Base of every family model. Read-only after load, so sessions may share it.
struct transcribe_model {
  transcribe_model();
  virtual ~transcribe_model();
  transcribe_model(const transcribe_model&) = delete;
  transcribe_model& operator=(const transcribe_model&) = delete;

  // The model's tokenizer, or NULL when the family has none.
  virtual const transcribe::Tokenizer* tokenizer() const { return nullptr; }

  const transcribe::ArchOps* arch = nullptr;
  std::string variant;
  std::map<std::string, std::string> metadata;
  std::string backend_name;
  ggml_backend_t primary_backend = nullptr;  // owned by the family's backend selection
  transcribe_capabilities capabilities{};   // struct_size carries no value here
  uint64_t features = 0;
  bool ctx_limited = false;
  bool audio_limit_fixed = false;
  int32_t ctx_max = 0;
  int32_t fixed_prompt_tokens = 0;
  int32_t reserved_gen_tokens = 0;
  double ms_per_ctx_token = 0.0;
  uint64_t kv_elems_per_pos = 0;
  int64_t load_time_us = 0;
  // The files whose mappings hold weights; unmapped after the family's own members, its buffers over them, are gone.
  std::vector<std::unique_ptr<transcribe::MappedFile>> mapped_files;

  std::vector<std::string> language_store;
  std::vector<const char*> language_ptrs;
  std::vector<std::string> target_store;
  std::vector<const char*> target_ptrs;
  std::vector<std::string> translation_pairs;  // "src>tgt"

  void set_languages(std::vector<std::string> codes);
  void set_target_languages(std::vector<std::string> codes);
  void set_translation_pairs(std::vector<std::string> pairs);
  bool accepts_translation_pair(const char* source, const char* target) const;
};
