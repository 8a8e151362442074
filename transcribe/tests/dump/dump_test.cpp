// Diagnostic dumps. The dump switch is read once per process, so every test
// here shares one dump folder; the "off" cases run in fresh processes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "blocks/dump.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "support/capi.hpp"

namespace dbg = transcribe::debug;
namespace fs = std::filesystem;

namespace {

// The static is initialised on the first call, so mkdtemp makes one folder per process and every
// later call returns the same path. mkdtemp overwrites the six X's in place, hence the writable
// array rather than a string literal.
const std::string& dump_folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/txframe-dump-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

// Reads in binary so float bytes come back untouched. A file that cannot be opened gives an empty
// string, not an exception.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Dumps : public ::testing::Test {
 protected:
  // Runs before the first SetUp(), whose init_dump_dir() call reads the variable; set any later,
  // the folder would be missed. The backends must also be loaded before SetUp() asks for a CPU
  // one.
  static void SetUpTestSuite() {
    setenv("TRANSCRIBE_DUMP_DIR", dump_folder().c_str(), 1);
    ggml_backend_load_all_from_path(YORL_BIN_DIR);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dump_folder(), ec);
  }
  // Gives each test an empty folder, a new backend and a new context. The stage stack is not reset
  // here, so a test that pushes a prefix has to pop it, or later tests would write under other
  // file names.
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(dbg::init_dump_dir());
    std::string first = ::testing::internal::GetCapturedStderr();
    // Only the very first call in the process announces the folder.
    if (!first.empty()) {
      EXPECT_EQ(first, "transcribe-debug: dumping tensors to " + dump_folder() + "\n");
    }
    // The folder outlives each test, so leftovers would break the files() counts and could satisfy
    // a later test's read of the same name.
    for (const auto& e : fs::directory_iterator(dump_folder())) fs::remove(e.path());
    owned_backend.reset(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    backend = owned_backend.get();
    ASSERT_NE(backend, nullptr);
    // The last field is no_alloc: the context holds only tensor headers, with room for about
    // eight, and the data lives in backend buffers.
    ggml_init_params p{ggml_tensor_overhead() * 8 + 1024, nullptr, true};
    owned_ctx.reset(ggml_init(p));
    ctx = owned_ctx.get();
  }

  // A graph-side tensor holding `values` in a CPU buffer.
  ggml_tensor* tensor(ggml_type type, std::vector<int64_t> ne, const std::vector<float>& values = {}) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    // Only tensors in the context that have no data yet are allocated, so earlier ones keep their
    // buffers.
    buffers.emplace_back(ggml_backend_alloc_ctx_tensors(ctx, backend));
    // Values are copied as raw floats, so they fit F32 tensors only. With none given, the contents
    // stay unset, which is enough where a dump is refused before reading.
    if (!values.empty()) ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    return t;
  }
  std::string file(const std::string& name) { return dump_folder() + "/" + name; }
  // Counts directory entries, so a successful dump adds two: the .f32 and the .json.
  size_t files() { return static_cast<size_t>(std::distance(fs::directory_iterator(dump_folder()), {})); }

  // Each call to tensor() places the new tensor in a buffer of its own.
  ggml_backend_ptr owned_backend;
  ggml_context_ptr owned_ctx;
  // Members are destroyed in reverse order, so the buffers are released before the context and the
  // backend declared above them.
  std::vector<ggml_backend_buffer_ptr> buffers;
  ggml_backend_t backend = nullptr;
  ggml_context* ctx = nullptr;
};

TEST_F(Dumps, HostArrayFilesAreExact) {
  // The .f32 file is the array's memory with no header, here 6 * 4 = 24 bytes. The JSON is
  // compared whole, so key order and spacing count too. Its shape stays in the order the caller
  // gave, and the mean is 21 / 6 = 3.5.
  const float v[] = {1, 2, 3, 4, 5, 6};
  const int64_t shape[] = {2, 3};
  dbg::dump_host_f32("feat", v, 6, shape, 2, "mel");
  EXPECT_EQ(slurp(file("feat.f32")), std::string(reinterpret_cast<const char*>(v), sizeof v));
  EXPECT_EQ(slurp(file("feat.json")),
            "{\n"
            "  \"name\": \"feat\",\n"
            "  \"stage\": \"mel\",\n"
            "  \"shape\": [2, 3],\n"
            "  \"dtype\": \"f32\",\n"
            "  \"layout\": \"row-major\",\n"
            "  \"min\": 1,\n"
            "  \"max\": 6,\n"
            "  \"mean\": 3.5,\n"
            "  \"source\": { \"kind\": \"cpp\" }\n"
            "}\n");
  dbg::dump_host_f32("plain", v, 1, shape, 1, "");  // an empty stage is left out
  EXPECT_EQ(slurp(file("plain.json")).find("stage"), std::string::npos);
}

// The messages also fix the order of the checks. Most cases pass 5 elements for a 2 x 3 shape,
// which alone would report the product 6, yet a bad name, null data or a missing shape is reported
// instead.
TEST_F(Dumps, HostArrayRefusals) {
  const float v[] = {1, 2, 3, 4, 5};
  const int64_t shape[] = {2, 3};
  const int64_t zero[] = {2, 0};
  struct Case {
    const char* name;
    const float* data;
    int64_t n;
    const int64_t* shape;
    int32_t ndim;
    const char* message;
  };
  const Case cases[] = {
      {"x", v, 5, shape, 2, "dump_host_f32(\"x\"): shape product 6 != n_elem 5"},
      {"x", nullptr, 5, shape, 2, "dump_host_f32(\"x\"): null data or zero elements"},
      {"x", v, 0, shape, 2, "dump_host_f32(\"x\"): null data or zero elements"},
      {"a/b", v, 5, shape, 2, "dump_host_f32: rejecting unsafe name \"a/b\""},
      {"a\\b", v, 5, shape, 2, "dump_host_f32: rejecting unsafe name \"a\\b\""},
      {"a\tb", v, 5, shape, 2, "dump_host_f32: rejecting unsafe name \"a\tb\""},
      {"", v, 5, shape, 2, "dump_host_f32: rejecting unsafe name \"\""},
      {nullptr, v, 5, shape, 2, "dump_host_f32: rejecting unsafe name \"(null)\""},
      {"x", v, 5, nullptr, 2, "dump_host_f32(\"x\"): missing shape"},
      {"x", v, 5, shape, 0, "dump_host_f32(\"x\"): missing shape"},
      {"x", v, 5, zero, 2, "dump_host_f32(\"x\"): non-positive shape[1]=0"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    dbg::dump_host_f32(c.name, c.data, c.n, c.shape, c.ndim, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("transcribe-debug: ") + c.message + "\n");
  }
  // Checked once after the loop: none of the refused calls may leave even a partial file.
  EXPECT_EQ(files(), 0u);
}

TEST_F(Dumps, GraphTensorShapesAndStats) {
  // ggml lists the fastest-varying dimension first, while the JSON is row-major, so ne {100, 80}
  // must come out as [80, 100].
  struct Case {
    std::vector<int64_t> ne;
    std::vector<float> values;
    const char* shape;
    const char* stats;  // min, max and mean lines
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> big(8000, 0.25f);
  // With {1, nan, 3} the minimum and maximum skip the NaN, but the mean does not and becomes null.
  // When every value is NaN, all three are null.
  const Case cases[] = {
      {{100, 80}, big, "[80, 100]", "\"min\": 0.25,\n  \"max\": 0.25,\n  \"mean\": 0.25,"},
      {{5}, {1, 2, 3, 4, 5}, "[5]", "\"min\": 1,\n  \"max\": 5,\n  \"mean\": 3,"},
      {{3}, {1, nan, 3}, "[3]", "\"min\": 1,\n  \"max\": 3,\n  \"mean\": null,"},
      {{2}, {nan, nan}, "[2]", "\"min\": null,\n  \"max\": null,\n  \"mean\": null,"},
      {{1, 1, 2}, {1, 2}, "[2, 1, 1]", "\"mean\": 1.5,"},
  };
  for (const Case& c : cases) {
    // Every case dumps under the name "t", so the fixture is reset by hand: without it, files from
    // the previous case could pass for this one's.
    TearDown();
    SetUp();
    ggml_tensor* t = tensor(GGML_TYPE_F32, c.ne, c.values);
    dbg::dump_tensor("t", t, nullptr);
    const std::string js = slurp(file("t.json"));
    EXPECT_NE(js.find(std::string("\"shape\": ") + c.shape + ",\n"), std::string::npos) << js;
    EXPECT_NE(js.find(c.stats), std::string::npos) << js;
    EXPECT_EQ(slurp(file("t.f32")).size(), c.values.size() * sizeof(float));
  }
}

// Both kinds of dump put the prefix in the file name, but they differ inside the JSON: a graph
// tensor keeps its bare name, a host array records the prefixed one.
TEST_F(Dumps, StagePrefixNamesFilesButNotGraphJson) {
  ggml_tensor* t = tensor(GGML_TYPE_F32, {2}, {1, 2});
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "stream.chunk.%d.", 2);
  dbg::push_stage("outer.");
  dbg::push_stage(prefix);
  EXPECT_EQ(dbg::make_dump_name("enc_out"), "stream.chunk.2.enc_out");  // only the top entry
  dbg::dump_tensor("enc_out", t, nullptr);
  EXPECT_NE(slurp(file("stream.chunk.2.enc_out.json")).find("\"name\": \"enc_out\",\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(file("stream.chunk.2.enc_out.f32")));

  const float v[] = {1, 2};
  const int64_t shape[] = {2};
  // This writes to the same path as the tensor dump above and replaces its JSON, so the bare name
  // has to be checked before this call.
  dbg::dump_host_f32("enc_out", v, 2, shape, 1, nullptr);
  EXPECT_NE(slurp(file("stream.chunk.2.enc_out.json")).find("\"name\": \"stream.chunk.2.enc_out\",\n"),
            std::string::npos);
  dbg::pop_stage();
  EXPECT_EQ(dbg::make_dump_name("enc_out"), "outer.enc_out");
  dbg::pop_stage();
  dbg::pop_stage();  // popping an empty stack is harmless
  EXPECT_EQ(dbg::make_dump_name("enc_out"), "enc_out");
}

TEST_F(Dumps, GraphTensorRefusals) {
  // Being F16, this tensor would be refused for its type alone. The unsafe-name cases reuse it and
  // still expect the name message, so the name is checked first.
  ggml_tensor* h = tensor(GGML_TYPE_F16, {4});
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { dbg::dump_tensor("h", h, nullptr); }, "dump_tensor(\"h\"): only fp32 supported, got f16"},
      {[&] { dbg::dump_tensor("x", nullptr, nullptr); }, "dump_tensor(\"x\"): null tensor"},
      {[&] { dbg::dump_tensor("a/b", h, nullptr); }, "dump_tensor: rejecting unsafe name \"a/b\""},
      {[&] { dbg::dump_tensor(nullptr, h, nullptr); }, "dump_tensor: rejecting unsafe name \"(null)\""},
  };
  for (const auto& [call, message] : cases) {
    ::testing::internal::CaptureStderr();
    call();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "transcribe-debug: " + message + "\n");
  }
  EXPECT_EQ(files(), 0u);
}

// The .f32 fails to open, and that must be the only message: no second line may follow for the
// .json.
TEST_F(Dumps, MissingFolderGivesOneLinePerFile) {
  ggml_tensor* t = tensor(GGML_TYPE_F32, {1}, {1});
  fs::remove_all(dump_folder());
  ::testing::internal::CaptureStderr();
  dbg::dump_tensor("t", t, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Put back straight away, because the next SetUp() iterates over the folder and would throw if
  // it were gone.
  fs::create_directory(dump_folder());
  EXPECT_EQ(err, "transcribe-debug: dump_tensor(\"t\"): cannot open " + file("t.f32") + " for write\n");
}

TEST_F(Dumps, EnabledStateAndOutputMarking) {
  EXPECT_TRUE(dbg::dump_enabled());
  EXPECT_FALSE(dbg::verbose_dumps_enabled());
  EXPECT_STREQ(dbg::dump_dir(), dump_folder().c_str());
  // Made without a buffer on purpose: marking only sets a flag on the header and needs no data.
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
  dbg::mark_output(t);
  EXPECT_TRUE(t->flags & GGML_TENSOR_FLAG_OUTPUT);
  dbg::mark_output(nullptr);
}

// Nine significant digits are enough to restore any 32-bit float exactly. Larger numbers are
// rounded, so 123456789012 loses its last three digits. JSON has no infinity or NaN, so those
// become null.
TEST(JsonNumber, NineSignificantDigitsOrNull) {
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"},
      {1e-10, "1e-10"},
      {123456789012.0, "1.23456789e+11"},
      {1.0 / 3.0, "0.333333333"},
      {-2.0, "-2"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (auto [v, want] : cases) {
    std::ostringstream os;
    dbg::write_json_number(os, v);
    EXPECT_EQ(os.str(), want);
  }
}

// Fresh processes: the switch is read on the first call only.
TEST(DumpsOff, EmptyVariableKeepsDumpsOffSilently) {
  // The threadsafe style starts the test binary again for the child instead of only forking, so
  // the child does not inherit a switch that earlier tests have already read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, 0 only if every condition held, and the pattern "^$"
  // requires that it wrote nothing to stderr.
  EXPECT_EXIT(
      {
        setenv("TRANSCRIBE_DUMP_DIR", "", 1);
        const bool before = dbg::dump_enabled();
        const bool on = dbg::init_dump_dir();
        const float v[] = {1};
        const int64_t shape[] = {1};
        dbg::dump_host_f32("x", v, 1, shape, 1, nullptr);
        std::exit(!before && !on && !dbg::dump_enabled() && dbg::dump_dir() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Setting the variable is not enough: until init_dump_dir() runs, dumps stay off and a pushed
// stage is ignored, so the name "n" comes back without "p.".
TEST(DumpsOff, NothingBeforeTheFirstInit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("TRANSCRIBE_DUMP_DIR", "/tmp", 1);
        // Not initialised yet: every entry point is a no-op.
        const bool off = !dbg::dump_enabled() && dbg::dump_dir() == nullptr;
        dbg::push_stage("p.");
        std::exit(off && dbg::make_dump_name("n") == "n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
