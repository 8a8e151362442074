// The dump folder of a test program: TRANSCRIBE_DUMP_DIR is read once per
// process, so every test of the program shares one folder, emptied before
// each test, and reads the files back by dump name.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace transcribe::dumps_test {

namespace fs = std::filesystem;

inline const std::string& folder() {
  static const std::string dir = [] {
    const fs::path p = fs::temp_directory_path() / ("txdumps_" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p.string();
  }();
  return dir;
}

inline void clear_folder() {
  for (const auto& e : fs::directory_iterator(folder())) fs::remove(e.path());
}

// One dump read back: its values and its description's shape (outermost first) and stage.
struct DumpFile {
  std::vector<float> values;
  std::vector<int64_t> shape;
  std::string stage;
};

inline DumpFile read_file(const std::string& name) {
  DumpFile d;
  std::ifstream in(fs::path(folder()) / (name + ".f32"), std::ios::binary);
  for (float x; in.read(reinterpret_cast<char*>(&x), sizeof x);) d.values.push_back(x);
  std::ifstream js(fs::path(folder()) / (name + ".json"));
  const std::string text{std::istreambuf_iterator<char>(js), std::istreambuf_iterator<char>()};
  if (const size_t at = text.find("\"shape\": ["); at != std::string::npos) {
    std::istringstream list(text.substr(at + 10, text.find(']', at) - at - 10));
    for (std::string item; std::getline(list, item, ',');) d.shape.push_back(std::stoll(item));
  }
  if (const size_t at = text.find("\"stage\": \""); at != std::string::npos)
    d.stage = text.substr(at + 10, text.find('"', at + 10) - at - 10);
  return d;
}

// Base names of the dumps written whose name starts with `prefix`.
inline std::set<std::string> written(const std::string& prefix = "") {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder())) {
    const fs::path p = e.path();
    if (p.extension() == ".f32" && p.stem().string().rfind(prefix, 0) == 0) names.insert(p.stem().string());
  }
  return names;
}

class Dumps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("TRANSCRIBE_DUMP_DIR", folder().c_str(), 1); }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(folder(), ec);
  }
  void SetUp() override { clear_folder(); }
  static bool dumped(const std::string& name) { return fs::exists(fs::path(folder()) / (name + ".f32")); }
  static std::vector<float> read_dump(const std::string& name) { return read_file(name).values; }
  static std::string read_stage(const std::string& name) { return read_file(name).stage; }
  static std::vector<int64_t> read_shape(const std::string& name) { return read_file(name).shape; }
};

// Each value within tol of want, relative to want's size above 1.
template <typename Want>
void expect_close(const std::vector<float>& got, const Want& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    const double w = static_cast<double>(want[i]);
    ASSERT_NEAR(got[i], w, tol * std::max(1.0, std::fabs(w))) << what << " [" << i << "]";
  }
}

}  // namespace transcribe::dumps_test
