// ggml is found beside the library and its CPU backend loads from that folder.
#include <gtest/gtest.h>

#include <string>

#include "ggml-backend.h"

TEST(GgmlChain, CpuBackendLoadsFromBinFolder) {
  ggml_backend_load_all_from_path(YORL_BIN_DIR);
  bool cpu = false;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) cpu = true;
  }
  EXPECT_TRUE(cpu);
}
