// Backend modules and devices through the shared library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/capi.hpp"
#include "support/whisper_files.hpp"

namespace {

// These tests start the library's backends through its C calls and check the returned status, the
// log lines and the resulting device list. Registered devices belong to the whole process, so the
// two tests that need none registered do their work in a death-test child, while the device tests
// load the modules from YORL_BIN_DIR themselves and need no earlier test to have run. Devices are
// reached by index: a handle comes first, then a caller-owned record is filled through it. That
// record's first eight bytes state its size, which tells the library how much it may write.
TEST(Backends, InitArguments) {
  txtest::LogCapture log;
  txtest::TempDir dir;
  txtest::write_bytes(dir.file("plain"), "x");
  EXPECT_EQ(transcribe_init_backends(nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_init_backends(""), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_init_backends(dir.file("plain").c_str()), TRANSCRIBE_STATUS_FILE_NOT_FOUND);
  EXPECT_TRUE(log.contains("transcribe_init_backends: " + dir.file("plain") + " is not an existing directory"));
  EXPECT_EQ(transcribe_init_backends("/nonexistent/dir"), TRANSCRIBE_STATUS_FILE_NOT_FOUND);
  EXPECT_EQ(transcribe_init_backends_default(), TRANSCRIBE_STATUS_OK);
}

// In a fresh process, so that no module is loaded yet.
TEST(Backends, FolderWithoutModulesGivesBackendError) {
  // The threadsafe style starts the test binary anew for the child instead of only forking, so
  // modules loaded by earlier tests in this process are not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again, so the folder must not depend on the run.
  const std::string d = std::string(YORL_BIN_DIR) + "/../tx-no-modules";
  // An existing folder is no error for create_directories, which matters because the child repeats
  // this line after the parent.
  std::filesystem::create_directories(d);
  // The status becomes the child's exit code, and the pattern is matched against its stderr. The ^
  // and $ make these two lines the whole output, so one extra message fails the test.
  EXPECT_EXIT(std::exit(transcribe_init_backends(d.c_str())), ::testing::ExitedWithCode(TRANSCRIBE_STATUS_BACKEND_ERROR),
              "^transcribe_init_backends: 0 compute device\\(s\\) registered after scanning " + d +
                  ": \\(none\\)\n"
                  "transcribe_init_backends: no compute devices registered after loading " + d +
                  " \\(no usable ggml backend modules found there, and no backends are compiled in\\)\n$");
}

// What a first program meets: the default start loads no module, so a load
// fails and says which call it lacks. In a fresh process, as above.
TEST(Backends, DefaultStartLeavesLoadsWithoutCpuAndSaysWhatToCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = std::string(YORL_BIN_DIR) + "/../tx-first-program.gguf";
  const transcribe::whisper::test::TinySpec spec;
  // A complete model file is written so that the load gets as far as setting up the CPU backend
  // and is refused there, not earlier for its content.
  ASSERT_TRUE(transcribe::whisper::test::write_gguf(path, spec, transcribe::whisper::test::make_weights(spec)));
  // This never returns. Exit code 100 marks a failed start, which would otherwise look like a
  // status of the load itself.
  auto load = [&] {
    if (transcribe_init_backends_default() != TRANSCRIBE_STATUS_OK) std::exit(100);
    transcribe_model* m = nullptr;
    std::exit(transcribe_model_load_file(path.c_str(), nullptr, &m));
  };
  EXPECT_EXIT(load(), ::testing::ExitedWithCode(TRANSCRIBE_STATUS_BACKEND_ERROR),
              "whisper: failed to initialize CPU backend: no CPU backend is registered; call transcribe_init_backends "
              "with the folder that holds the ggml backend modules");
}

TEST(Backends, LibraryFolderLoadsCpuOnce) {
  txtest::LogCapture log;
  ASSERT_EQ(transcribe_init_backends(YORL_BIN_DIR), TRANSCRIBE_STATUS_OK);
  // The count after the first scan is the reference: registering the CPU a second time would raise
  // it.
  const size_t n = transcribe_device_count();
  ASSERT_GE(n, 1u);
  // The same folder under another spelling is not scanned again.
  EXPECT_EQ(transcribe_init_backends((std::string(YORL_BIN_DIR) + "/.").c_str()), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_init_backends(YORL_BIN_DIR), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_device_count(), n);

  // The position of the CPU in the list is not assumed; one entry anywhere is enough.
  bool cpu = false;
  for (size_t i = 0; i < n; ++i) {
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(static_cast<int32_t>(i)), &info), TRANSCRIBE_STATUS_OK);
    ASSERT_NE(info.name, nullptr);
    ASSERT_NE(info.description, nullptr);
    if (std::strcmp(info.backend, "cpu") == 0) {
      cpu = true;
      EXPECT_EQ(info.device_type, 0u);
    }
  }
  EXPECT_TRUE(cpu);
  // Valid indices run from 0 to n - 1, so these two probe one step outside each end.
  EXPECT_EQ(transcribe_device_get(-1), nullptr);
  EXPECT_EQ(transcribe_device_get(static_cast<int32_t>(n)), nullptr);
}

TEST(Backends, DeviceInfoStructHandling) {
  ASSERT_EQ(transcribe_init_backends(YORL_BIN_DIR), TRANSCRIBE_STATUS_OK);
  ggml_backend_dev_t dev = transcribe_device_get(0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(transcribe_device_get_info(dev, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

  alignas(8) unsigned char buf[64];
  // Each call resets the buffer to 0xAA and writes only the size, so another changed byte can only
  // come from the library.
  auto fill = [&](uint64_t size) {
    std::memset(buf, 0xAA, sizeof buf);
    std::memcpy(buf, &size, 8);
    return reinterpret_cast<transcribe_device_info*>(buf);
  };
  // 31 is one byte short of the smallest record accepted below. Byte 8 is the first after the
  // size, and its unchanged pattern shows that the refusal came before writing.
  EXPECT_EQ(transcribe_device_get_info(dev, fill(31)), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
  EXPECT_EQ(buf[8], 0xAA);
  EXPECT_EQ(transcribe_device_get_info(nullptr, fill(64)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // A non-null pointer that is no device: a null check alone would let it through.
  int not_a_device = 0;
  EXPECT_EQ(transcribe_device_get_info(reinterpret_cast<ggml_backend_dev_t>(&not_a_device), fill(64)),
            TRANSCRIBE_STATUS_INVALID_ARGUMENT);

  // An older caller's 32-byte record: name, description and backend only.
  transcribe_device_info* info = fill(32);
  ASSERT_EQ(transcribe_device_get_info(dev, info), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(info->struct_size, 32u);
  EXPECT_NE(info->name, nullptr);
  // With a stated size of 32, bytes 0 to 31 may be written. Touching bytes 32 to 63 would
  // overwrite whatever an older caller keeps behind its record.
  for (size_t i = 32; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xAA) << i;
}

TEST(Backends, Availability) {
  ASSERT_EQ(transcribe_init_backends(YORL_BIN_DIR), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(transcribe_backend_available(TRANSCRIBE_BACKEND_AUTO));
  EXPECT_TRUE(transcribe_backend_available(TRANSCRIBE_BACKEND_CPU));
  EXPECT_TRUE(transcribe_backend_available(TRANSCRIBE_BACKEND_CPU_ACCEL));
  // Only the CPU module sits beside the library.
  EXPECT_FALSE(transcribe_backend_available(TRANSCRIBE_BACKEND_CUDA));
  EXPECT_FALSE(transcribe_backend_available(TRANSCRIBE_BACKEND_METAL));
  // A number that is no known request answers false, just like a known backend without a device.
  EXPECT_FALSE(transcribe_backend_available(7));
}

}  // namespace
