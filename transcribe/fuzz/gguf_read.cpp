// GGUF metadata as the engine reads it: ggml's reader, then each typed getter on every key
// of the file, the capability and language keys, and the tokenizer keys with a decode of
// the vocabulary it built.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "core/gguf_read.hpp"
#include "core/model.hpp"
#include "gguf.h"
#include "tokenizer/tokenizer.hpp"

namespace {

namespace g = transcribe::gguf;

struct Temp {
  std::string path;
  Temp() {
    // The process id in the name keeps processes that run side by side from writing over each
    // other's file; inside one process each input reuses the same path.
    path = (std::filesystem::temp_directory_path() / ("yorl-fuzz-gguf-" + std::to_string(::getpid()))).string();
  }
  ~Temp() { std::remove(path.c_str()); }
};

const std::string& file_path() {
  // Built on the first call only, so the log setting is made before the first file is read, and
  // the destructor removes the file at normal exit.
  static const Temp temp = [] {
    transcribe_log_set(nullptr, nullptr);
    return Temp{};
  }();
  return temp.path;
}

// Every getter is called on every key whatever its type, and the results are dropped: a string key
// also goes through the number, bool and array getters, so type mismatches are covered too.
void read_every_key(const gguf_context* ctx) {
  const int64_t n = gguf_get_n_kv(ctx);
  for (int64_t i = 0; i < n; ++i) {
    const char* key = gguf_get_key(ctx, i);
    std::string s;
    bool b = false;
    uint32_t u = 0;
    int32_t v = 0;
    float f = 0;
    std::vector<std::string> strs;
    std::vector<int32_t> ints;
    g::find_str(ctx, key, s);
    g::find_bool(ctx, key, b);
    g::find_u32(ctx, key, u);
    g::find_i32(ctx, key, v);
    g::find_f32(ctx, key, f);
    g::find_int(ctx, key, v);
    g::find_str_array(ctx, key, strs);
    g::find_i32_array(ctx, key, ints);
    g::require_u32(ctx, key, "fuzz", u);
    g::require_f32(ctx, key, "fuzz", f);
    g::require_str(ctx, key, "fuzz", s);
    g::optional_bool(ctx, key, "fuzz", false, b);
    g::optional_str(ctx, key, "fuzz", "", s);
    g::optional_i32(ctx, key, "fuzz", 0, v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = file_path();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // With size 0 fwrite returns 0, which equals size, so an empty input goes on as an empty file.
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();

  gguf_init_params params{};
  // With no_alloc set and no ggml context asked for, only the metadata is read, not the tensor
  // data.
  params.no_alloc = true;
  params.ctx = nullptr;
  gguf_context* ctx = gguf_init_from_file(path.c_str(), params);
  if (ctx == nullptr) return 0;
  read_every_key(ctx);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  g::read_capability_flags(ctx, caps);
  transcribe_model model;
  g::read_language_metadata(ctx, model);
  transcribe::Tokenizer tokenizer;
  if (tokenizer.load(ctx) == TRANSCRIBE_STATUS_OK) {
    // Ids run from -1 up to one past the last piece: 5 pieces give 7 ids, -1 to 5. Above 4094
    // pieces the cap cuts the upper end off.
    std::vector<int32_t> ids(std::min<std::size_t>(tokenizer.pieces.size() + 2, 4096));
    std::iota(ids.begin(), ids.end(), -1);
    (void)tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
  }
  gguf_free(ctx);
  return 0;
}
