// Model files through the C interface, as a shell loads them: GGUF of any architecture and
// legacy Whisper ".bin" alike. A file that does not load must end with a status and an
// error line in the log, never a crash, a ggml abort or silence; only the metadata keys
// whose refusal is a bare 4 may go without the line.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gguf.h"
#include "silent_refusals.hpp"
#include "transcribe.h"

namespace {

struct Temp {
  std::string path;
  Temp() {
    path = (std::filesystem::temp_directory_path() / ("yorl-fuzz-model-" + std::to_string(::getpid()))).string();
  }
  ~Temp() { std::remove(path.c_str()); }
};

int error_lines = 0;

void count_errors(int32_t level, const char*, void*) {
  if (level == TRANSCRIBE_LOG_LEVEL_ERROR) ++error_lines;
}

const std::string& model_path() {
  static const Temp temp = [] {
    transcribe_log_set(count_errors, nullptr);
    // The CPU backend module sits beside the program, as in every build folder's bin/.
    const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    if (transcribe_init_backends(bin.c_str()) != TRANSCRIBE_STATUS_OK) std::abort();
    return Temp{};
  }();
  return temp.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = model_path();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) std::abort();

  error_lines = 0;
  transcribe_model* model = nullptr;
  const transcribe_status status = transcribe_model_load_file(path.c_str(), nullptr, &model);
  if (status != TRANSCRIBE_STATUS_OK) {
    const bool excused = status == TRANSCRIBE_STATUS_GGUF_LOAD_ERROR && transcribe::fuzz::refused_without_a_line(path);
    const bool silent = error_lines == 0 && !excused;
    if (model != nullptr || silent) {
      std::fprintf(stderr, "model_load: status %d %s\n", static_cast<int>(status),
                   model != nullptr ? "left a model behind" : "without an error line in the log");
      std::abort();
    }
    return 0;
  }
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  (void)transcribe_model_get_capabilities(model, &caps);
  (void)transcribe_model_arch_string(model);
  (void)transcribe_model_variant_string(model);
  transcribe_model_free(model);
  return 0;
}
