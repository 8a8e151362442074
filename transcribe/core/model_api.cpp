// Exported model functions: loading and the accessors.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "core/backend.hpp"
#include "core/contain.hpp"
#include "core/log.hpp"
#include "core/header_checks.hpp"
#include "core/model.hpp"
#include "core/tensor_claims.hpp"

namespace {

// unique_ptr does not call its deleter on a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Picks the loader in two stages: the first four bytes may belong to a family with its own file
// format, and otherwise the file is read as a ModelFile and the family is found by its
// architecture string. It can return an error with *out already set, because some checks run after
// ops->load has built the model; transcribe_model_load_file deletes it then.
transcribe_status load_file(const char* path, const transcribe_model_load_params* params, transcribe_model** out) {
  transcribe_model_load_params p;
  transcribe_model_load_params_init(&p);
  if (params != nullptr) {
    // Backend and device are read only once 24 bytes are known to be there. no_mmap is read only
    // if the caller's struct reaches past its offset, so a shorter struct keeps the default from
    // the init call.
    if (params->struct_size < 24) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    p.backend = params->backend;
    p.device = params->device;
    if (params->struct_size > offsetof(transcribe_model_load_params, no_mmap)) p.no_mmap = params->no_mmap;
  }
  // Values from 7 up are refused here, before the file system is touched.
  if (p.backend >= 7) {
    transcribe::log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "transcribe_model_load_file: invalid backend request %d",
                           static_cast<int>(p.backend));
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  std::error_code ec;
  // With ec, status reports a failure instead of throwing it. Failures other than a missing file
  // go on to fopen, whose errno then gives the reason.
  const std::filesystem::file_type type = std::filesystem::status(path, ec).type();
  if (type == std::filesystem::file_type::not_found) {
    transcribe::log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "transcribe_model_load_file: %s: no such file", path);
    return TRANSCRIBE_STATUS_FILE_NOT_FOUND;
  }
  // A folder opens for reading on some systems and then yields nothing.
  if (type == std::filesystem::file_type::directory) {
    transcribe::log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "transcribe_model_load_file: %s is a folder, not a model file",
                           path);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }

  uint8_t magic[4];
  {
    // Cleared so that the message below cannot show an errno left by an earlier call. The inner
    // scope closes this handle before a loader is given the path.
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path, "rb"));
    if (!f) {
      transcribe::log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "transcribe_model_load_file: cannot open %s: %s", path,
                             std::strerror(errno));
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // A file of fewer than four bytes ends here, so magic is fully set below.
    if (std::fread(magic, 1, sizeof magic, f.get()) != sizeof magic) {
      transcribe::log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "transcribe_model_load_file: short read on file magic for %s",
                             path);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  }
  // The first byte is the lowest, whatever the host's byte order: bytes 01 02 03 04 give
  // 0x04030201. Widening to uint32_t first keeps the shift by 24 out of signed int.
  const uint32_t m = uint32_t{magic[0]} | uint32_t{magic[1]} << 8 | uint32_t{magic[2]} << 16 | uint32_t{magic[3]} << 24;
  // The family takes over the whole load here, so neither the tensor checks nor the metadata
  // assignment below runs for such a file.
  if (const transcribe::ArchOps* own = transcribe::find_arch_by_file_magic(m)) return own->load_own_file(path, &p, out);

  transcribe::ModelFile file;
  if (transcribe_status st = transcribe::read_model_file(file, path); st != TRANSCRIBE_STATUS_OK) return st;
  const transcribe::ArchOps* ops = transcribe::find_arch_ops(file.architecture.c_str());
  // A refused file always leaves a line in the log saying why.
  if (ops == nullptr) {
    transcribe::log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "transcribe_model_load_file: unsupported architecture \"%s\" in %s",
                           file.architecture.c_str(), path);
    return TRANSCRIBE_STATUS_UNSUPPORTED_ARCHITECTURE;
  }
  // A family can be registered without a loader; its files are recognised but refused with a
  // status of their own.
  if (ops->load == nullptr) {
    transcribe::log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "transcribe_model_load_file: architecture \"%s\" cannot be loaded yet",
                           file.architecture.c_str());
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  }
  // Declared ahead of ops->load and read by check_all_taken after it, so it has to live across the
  // whole load.
  transcribe::gguf::TensorClaims claims;
  transcribe_status st = ops->load(file, &p, out);
  // After the family's own checks, which name what they refuse in their own terms.
  if (st == TRANSCRIBE_STATUS_OK) st = transcribe::gguf::check_head_widths(file.gguf.get(), path);
  // Each step runs only while st is still OK, so the first failure is the one the caller gets.
  if (st == TRANSCRIBE_STATUS_OK) st = transcribe::gguf::check_all_taken(file.gguf.get(), claims, path);
  if (st == TRANSCRIBE_STATUS_OK && *out != nullptr) (*out)->metadata = file.metadata;
  return st;
}

}  // namespace

extern "C" {

TRANSCRIBE_API transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* params,
                                                            transcribe_model** out) {
  transcribe::init_clock_once();
  // *out is cleared before path is looked at, so a caller who passes a valid out reads null after
  // every failure.
  if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  if (path == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const transcribe_status st =
      transcribe::contain("transcribe_model_load_file", [&] { return load_file(path, params, out); });
  // Covers a load that built a model and then failed a later check: the caller gets a status and
  // no model to free.
  if (st != TRANSCRIBE_STATUS_OK && *out != nullptr) {
    delete *out;
    *out = nullptr;
  }
  return st;
}

// Deleting null does nothing, so a null model is allowed.
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model) { delete model; }

// The string belongs to the architecture record and is not the caller's to free. A null at any of
// the three steps gives an empty string.
TRANSCRIBE_API const char* transcribe_model_arch_string(const transcribe_model* model) {
  if (model == nullptr || model->arch == nullptr || model->arch->name == nullptr) return "";
  return model->arch->name;
}

// The pointer leads into the model's own string, so it must not be used after
// transcribe_model_free.
TRANSCRIBE_API const char* transcribe_model_variant_string(const transcribe_model* model) {
  return model != nullptr ? model->variant.c_str() : "";
}

// A key that is absent and a key stored with an empty value both give an empty string.
TRANSCRIBE_API const char* transcribe_model_meta_val_str(const transcribe_model* model, const char* key) {
  if (model == nullptr || key == nullptr) return "";
  auto it = model->metadata.find(key);
  return it != model->metadata.end() ? it->second.c_str() : "";
}

TRANSCRIBE_API const char* transcribe_model_backend(const transcribe_model* model) {
  return model != nullptr ? model->backend_name.c_str() : "";
}

TRANSCRIBE_API ggml_backend_dev_t transcribe_model_device(const transcribe_model* model) {
  return transcribe::contain_value<ggml_backend_dev_t>("transcribe_model_device", nullptr,
                                                       [&]() -> ggml_backend_dev_t {
    if (model == nullptr || model->primary_backend == nullptr) return nullptr;
    ggml_backend_dev_t dev = ggml_backend_get_device(model->primary_backend);
    // A device that is not registered is reported as null rather than handed to the caller.
    return transcribe::backend::is_registered(dev) ? dev : nullptr;
  });
}

TRANSCRIBE_API transcribe_status transcribe_model_get_capabilities(const transcribe_model* model,
                                                                   transcribe_capabilities* out) {
  if (model == nullptr || out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (out->struct_size < 31) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  transcribe_capabilities caps = model->capabilities;
  // Without this the copy would overwrite the caller's struct_size with the model's. The copy
  // stops at the shorter of the two records, so a longer caller record keeps its tail unchanged.
  caps.struct_size = out->struct_size;
  std::memcpy(out, &caps, std::min<uint64_t>(out->struct_size, sizeof caps));
  return TRANSCRIBE_STATUS_OK;
}

TRANSCRIBE_API bool transcribe_model_supports(const transcribe_model* model, uint32_t feature) {
  // The bound has to come before the shift, since shifting a 64-bit value by 64 or more is
  // undefined. With features 5 (binary 101), feature 2 is supported and feature 1 is not.
  if (model == nullptr || feature >= 64) return false;
  return ((model->features >> feature) & 1u) != 0;
}

TRANSCRIBE_API bool transcribe_model_accepts_ext_kind(const transcribe_model* model, int32_t where, uint32_t kind) {
  // A family without the callback accepts no extension kind at all.
  if (model == nullptr || model->arch == nullptr || model->arch->accepts_ext_kind == nullptr) return false;
  return model->arch->accepts_ext_kind(model, where, kind);
}

}  // extern "C"
