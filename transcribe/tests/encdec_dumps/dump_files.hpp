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
#include <sstream>
#include <string>
#include <vector>

namespace transcribe::dumps_test {

namespace fs = std::filesystem;

inline const std::string& folder() {
  static const std::string dir = [] {
    const fs::path p = fs::temp_directory_path() / ("txencdec_dumps_" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p.string();
  }();
  return dir;
}

class Dumps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("TRANSCRIBE_DUMP_DIR", folder().c_str(), 1); }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(folder(), ec);
  }
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(folder())) fs::remove(e.path());
  }
  static bool dumped(const std::string& name) { return fs::exists(fs::path(folder()) / (name + ".f32")); }
  static std::vector<float> read_dump(const std::string& name) {
    std::ifstream in(fs::path(folder()) / (name + ".f32"), std::ios::binary);
    std::vector<float> v;
    for (float x; in.read(reinterpret_cast<char*>(&x), sizeof x);) v.push_back(x);
    return v;
  }
  // The "stage" member of a dump's description; empty when there is none.
  static std::string read_stage(const std::string& name) {
    std::ifstream in(fs::path(folder()) / (name + ".json"));
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t at = text.find("\"stage\": \"");
    if (at == std::string::npos) return "";
    return text.substr(at + 10, text.find('"', at + 10) - at - 10);
  }
  // The "shape" member of a dump's description; empty when there is none.
  static std::vector<int64_t> read_shape(const std::string& name) {
    std::ifstream in(fs::path(folder()) / (name + ".json"));
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t at = text.find("\"shape\": [");
    std::vector<int64_t> shape;
    if (at == std::string::npos) return shape;
    std::istringstream list(text.substr(at + 10, text.find(']', at) - at - 10));
    for (std::string item; std::getline(list, item, ',');) shape.push_back(std::stoll(item));
    return shape;
  }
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
