// The CPU variant chosen without loading every variant is the one ggml's scan keeps.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cpu_variant.hpp"

namespace fs = std::filesystem;

namespace {

// What ggml's scan does: each variant loaded and asked, the first of the highest score kept.
std::string scored_by_ggml(const fs::path& dir) {
  // Starting at 0 with a strict comparison means a variant that scores 0 is never chosen, and of
  // two equal scores the one met first in directory order stays. If nothing scores above 0 the
  // result is an empty string.
  int best = 0;
  std::string chosen;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("libggml-cpu-") || e.path().extension() != ".so") continue;
    void* h = dlopen(e.path().c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (h == nullptr) continue;
    if (auto score = reinterpret_cast<int (*)()>(dlsym(h, "ggml_backend_score")))
      if (const int s = score(); s > best) {
        best = s;
        chosen = e.path().string();
      }
    // The score function lives in the library, so it has to be called before the handle is closed;
    // the path is kept as a string and outlives it.
    dlclose(h);
  }
  return chosen;
}

}  // namespace

TEST(CpuVariant, ChosenIsTheOneGgmlsOwnScoresKeep) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "ggml's x86 variants only";
#endif
  const std::string expected = scored_by_ggml(YORL_BIN_DIR);
  if (expected.empty()) GTEST_SKIP() << "no CPU variants beside the library";
  EXPECT_EQ(transcribe::backend::best_cpu_variant(YORL_BIN_DIR), expected);
}

TEST(CpuVariant, AnyModuleItDoesNotKnowLeavesTheChoiceToGgml) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "ggml's x86 variants only";
#endif
  struct Case {
    std::vector<std::string> files;
    bool chooses;
  };
  // The first row mixes two known CPU variants with ggml's base libraries and must yield a choice.
  // Each later row must give an empty string: an extra backend module, an unknown variant name,
  // the plain CPU library, or no ggml library at all.
  const Case cases[] = {
      {{"libggml-cpu-x64.so", "libggml-cpu-sse42.so", "libggml-base.so.0", "libggml.so", "libtranscribe.so"}, true},
      {{"libggml-cpu-x64.so", "libggml-vulkan.so"}, false},
      {{"libggml-cpu-x64.so", "libggml-blas-openblas.so"}, false},
      {{"libggml-cpu-x64.so", "libggml-cpu-future.so"}, false},
      {{"libggml-cpu.so"}, false},
      {{"libtranscribe.so"}, false},
  };
  const fs::path root = fs::temp_directory_path() / ("cpu_variant_" + std::to_string(getpid()));
  for (const Case& c : cases) {
    // Without this, files of the previous row would stay and change what the next one tests.
    fs::remove_all(root);
    fs::create_directories(root);
    // The files are empty and could not be loaded, so a choice has to come from their names and
    // the CPU alone.
    for (const std::string& f : c.files) std::ofstream(root / f) << "";
    const std::string chosen = transcribe::backend::best_cpu_variant(root.string());
    if (c.chooses)  // x64 needs nothing, so every CPU takes it; SSE4.2 where it has that
      EXPECT_TRUE(chosen.ends_with("libggml-cpu-x64.so") || chosen.ends_with("libggml-cpu-sse42.so")) << chosen;
    else
      EXPECT_EQ(chosen, "") << c.files.back();
  }
  fs::remove_all(root);
}
