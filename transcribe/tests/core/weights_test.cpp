// Weight tensors: checks, bulk loading from the file, host F32 tables and
// F16 promotion, on files the test writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/backend.hpp"
#include "core/mapped_file.hpp"
#include "core/weights.hpp"
#include "ggml-alloc.h"
#include "ggml-cpp.h"
#include "support/capi.hpp"

namespace gg = transcribe::gguf;

namespace {

// A no_alloc ggml context that frees itself.
struct Ctx {
  // Owns the context. The tensors returned by add() live inside it, so they must not be used after
  // this object is gone.
  ggml_context_ptr owned_ctx;
  ggml_context* ctx;
  explicit Ctx(size_t n_tensors = 16) {
    // The last field sets no_alloc, so the pool holds tensor headers only: one overhead per tensor
    // plus 1024 spare bytes. Tensors start with null data, and a test that adds many more than 16
    // must pass a larger count.
    ggml_init_params p{ggml_tensor_overhead() * n_tensors + 1024, nullptr, true};
    owned_ctx.reset(ggml_init(p));
    ctx = owned_ctx.get();
  }
  // The dimensions are in ggml order, with ne[0] the fastest varying. ggml accepts one to four of
  // them and fills the rest with 1.
  ggml_tensor* add(const char* name, ggml_type type, std::vector<int64_t> ne) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name);
    return t;
  }
};

TEST(CheckTensor, TypesAndShapes) {
  txtest::LogCapture log;
  Ctx w;
  w.add("a", GGML_TYPE_F32, {384, 80});
  w.add("b", GGML_TYPE_F32, {384, 80, 3});
  w.add("q", GGML_TYPE_Q8_0, {384, 80});
  const int32_t f32[] = {GGML_TYPE_F32};
  const int32_t f16_f32[] = {GGML_TYPE_F16, GGML_TYPE_F32};
  const int64_t ne[] = {384, 80};
  const int64_t ne_off[] = {384, 81};
  // Serves two cases. Read with length 4 it matches the 2-D tensor "a", whose unused dimensions
  // are 1. Read with length 5 it is longer than the four dimensions ggml has and must be refused.
  const int64_t ne5[] = {384, 80, 1, 1, 1};
  struct Case {
    const char* name;
    const int32_t* types;
    size_t n_types;
    const int64_t* ne;
    size_t n_ne;
    const char* message;  // nullptr: accepted
  };
  // Each refused row breaks one rule. Tensor "b" agrees on 384 and 80, so only its extra ne[2]=3
  // can trip the check; the ne_off row differs only in ne[1], 81 against 80.
  const Case cases[] = {
      {"a", f32, 1, ne, 2, nullptr},
      {"a", f16_f32, 2, ne5, 4, nullptr},
      {"b", f32, 1, ne, 2, "fam: tensor \"b\" has unexpected non-1 ne[2]=3 (rank too high)"},
      {"q", f16_f32, 2, ne, 2, "fam: tensor \"q\" type mismatch: expected one of {f16,f32}, got q8_0"},
      {"a", f32, 0, ne, 2, "fam: tensor \"a\" type mismatch: expected one of {}, got f32"},
      {"missing", f32, 1, ne, 2, "fam: missing tensor \"missing\""},
      {"a", f32, 1, ne_off, 2, "fam: tensor \"a\" shape mismatch: expected ne[1]=81, got 80"},
      {"a", f32, 1, ne, 0, "fam: bad expected_ne size 0 for \"a\""},
      {"a", f32, 1, ne5, 5, "fam: bad expected_ne size 5 for \"a\""},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty log, so the checks below count this case's lines alone.
    log.lines.clear();
    ggml_tensor* t = gg::check_tensor(w.ctx, c.name, c.types, c.n_types, c.ne, c.n_ne, "fam");
    if (c.message == nullptr) {
      EXPECT_NE(t, nullptr) << c.name;
      EXPECT_TRUE(log.lines.empty());
    } else {
      EXPECT_EQ(t, nullptr) << c.message;
      ASSERT_EQ(log.lines.size(), 1u) << c.message;
      // The number stored with the line is compared as well as the text, so the same message
      // logged under a value other than 3 fails.
      EXPECT_EQ(log.lines[0], std::make_pair(3, std::string(c.message)));
    }
  }
}

// A model file with two F32 tensors and one F16 table.
class WeightFile : public ::testing::Test {
 protected:
  // Backends are loaded once for the suite, before any SetUp asks for the CPU one.
  static void SetUpTestSuite() { ggml_backend_load_all_from_path(YORL_BIN_DIR); }

  void SetUp() override {
    path = dir.file("w.gguf");
    // Here no_alloc is false, so payloads sit in the 64 KiB pool and can be filled through data
    // directly.
    ggml_init_params p{1 << 16, nullptr, false};
    ggml_context* data = ggml_init(p);
    ggml_tensor* w1 = ggml_new_tensor_2d(data, GGML_TYPE_F32, 4, 2);
    ggml_set_name(w1, "w1");
    // Gives 0, 0.5, up to 3.5: eight floats, 32 bytes, the size quoted in the mismatch messages.
    for (int i = 0; i < 8; ++i) static_cast<float*>(w1->data)[i] = static_cast<float>(i) * 0.5f;
    ggml_tensor* w2 = ggml_new_tensor_1d(data, GGML_TYPE_F32, 3);
    ggml_set_name(w2, "frontend.window");
    for (int i = 0; i < 3; ++i) static_cast<float*>(w2->data)[i] = 10.0f + static_cast<float>(i);
    ggml_tensor* h = ggml_new_tensor_1d(data, GGML_TYPE_F16, 4);
    ggml_set_name(h, "h16");
    // All four values are exact in half precision, so the promotion test can compare with plain
    // equality.
    const float hv[] = {1.0f, -2.0f, 0.5f, 3.0f};
    ggml_fp32_to_fp16_row(hv, static_cast<ggml_fp16_t*>(h->data), 4);
    txtest::write_gguf(path, [&](gguf_context* g) {
      gguf_set_val_str(g, "general.architecture", "whisper");
      gguf_add_tensor(g, w1);
      gguf_add_tensor(g, w2);
      gguf_add_tensor(g, h);
    });
    // The gguf entries point at the payloads in this context, so it may be freed only once the
    // file has been written.
    ggml_free(data);
    ASSERT_EQ(transcribe::read_model_file(file, path.c_str()), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe::backend::select_model_backend(TRANSCRIBE_BACKEND_CPU, nullptr, "fam", sel),
              TRANSCRIBE_STATUS_OK);
    // Drops whatever reading the file and selecting the backend logged, so a test can demand
    // exactly one line or none.
    log.lines.clear();
  }
  void TearDown() override {
    // The buffers were allocated from the selected backend, so they go before the selection is
    // released.
    for (ggml_backend_buffer_t b : buffers) ggml_backend_buffer_free(b);
    transcribe::backend::release_selection(sel);
  }

  // Gives storage to all tensors of the context in one buffer, so add them all before calling
  // this. TearDown frees the buffer, after the test's own Ctx has been destroyed.
  void place(Ctx& w) {
    ggml_backend_buffer_t b = ggml_backend_alloc_ctx_tensors(w.ctx, sel.primary);
    ASSERT_NE(b, nullptr);
    buffers.push_back(b);
  }
  // Offset of a tensor's payload within the file.
  size_t payload(const char* name) {
    const int64_t id = gguf_find_tensor(file.gguf.get(), name);
    // Tensor offsets in gguf count from the start of the data section, so that start is added to
    // get a position in the file. The name must exist, since a failed lookup gives the id -1.
    return gguf_get_data_offset(file.gguf.get()) + gguf_get_tensor_offset(file.gguf.get(), id);
  }
  std::string truncated_copy(size_t size) {
    const std::string p = dir.file("cut.gguf");
    // copy_file fails if the target exists, so this can be called once per temporary directory.
    std::filesystem::copy_file(path, p);
    std::filesystem::resize_file(p, size);
    return p;
  }

  txtest::TempDir dir;
  txtest::LogCapture log;
  std::string path;
  transcribe::ModelFile file;
  transcribe::backend::BackendSelection sel;
  std::vector<ggml_backend_buffer_t> buffers;
};

TEST_F(WeightFile, LoadsEveryTensorFromTheFile) {
  Ctx w;
  ggml_tensor* w1 = w.add("w1", GGML_TYPE_F32, {4, 2});
  ggml_tensor* w2 = w.add("frontend.window", GGML_TYPE_F32, {3});
  // Storage must exist before the load, which writes into it. The file also holds "h16", which
  // this context lacks; the load still succeeds because it is driven by the context's tensors.
  place(w);
  ASSERT_EQ(gg::load_tensor_data(file, file.gguf.get(), w.ctx, "fam"), TRANSCRIBE_STATUS_OK);
  std::vector<float> got(8);
  ggml_backend_tensor_get(w1, got.data(), 0, 8 * sizeof(float));
  EXPECT_EQ(got, (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f}));
  got.resize(3);
  ggml_backend_tensor_get(w2, got.data(), 0, 3 * sizeof(float));
  EXPECT_EQ(got, (std::vector<float>{10, 11, 12}));
}

TEST_F(WeightFile, LoadFailures) {
  struct Case {
    const char* name;
    std::vector<int64_t> ne;
    const char* message;
  };
  // The second row asks for 4 x 3 floats, 48 bytes, where the file stores 4 x 2, 32 bytes.
  const Case cases[] = {
      {"w3", {4}, "fam: tensor \"w3\" not in gguf data"},
      {"w1", {4, 3}, "fam: tensor \"w1\" has 32 bytes in the file, expected 48"},
  };
  for (const Case& c : cases) {
    log.lines.clear();
    Ctx w;
    w.add(c.name, GGML_TYPE_F32, c.ne);
    place(w);
    EXPECT_EQ(gg::load_tensor_data(file, file.gguf.get(), w.ctx, "fam"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, c.message);
  }

  // The file ends in the middle of the window's payload.
  transcribe::ModelFile cut;
  // Keeps one of the window's three floats. The payload of "w1" lies earlier and stays whole, so
  // the single message names the window.
  cut.path = truncated_copy(payload("frontend.window") + 4);
  Ctx w;
  w.add("w1", GGML_TYPE_F32, {4, 2});
  w.add("frontend.window", GGML_TYPE_F32, {3});
  place(w);
  log.lines.clear();
  // The metadata comes from the intact file while the bytes are read through the path in cut, so
  // the header still promises 12 bytes.
  EXPECT_EQ(gg::load_tensor_data(cut, file.gguf.get(), w.ctx, "fam"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "fam: short read for tensor \"frontend.window\" (12 bytes)");

  transcribe::ModelFile gone;
  gone.path = dir.file("gone.gguf");
  log.lines.clear();
  EXPECT_EQ(gg::load_tensor_data(gone, file.gguf.get(), w.ctx, "fam"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(log.lines.at(0).second, "fam: failed to reopen " + gone.path + " for tensor data");
}

TEST_F(WeightFile, MapsEveryTensorWhereTheFileHoldsIt) {
  std::unique_ptr<transcribe::MappedFile> map = transcribe::MappedFile::open(path);
  ASSERT_NE(map, nullptr);
  Ctx w;
  ggml_tensor* w1 = w.add("w1", GGML_TYPE_F32, {4, 2});
  ggml_tensor* w2 = w.add("frontend.window", GGML_TYPE_F32, {3});
  // Declared after map, so the buffer is released before the mapping its tensors point into. There
  // is no place() call here, as the mapping provides the storage.
  transcribe::BufferPtr buffer;
  ASSERT_EQ(gg::map_tensor_data(*map, file.gguf.get(), w.ctx, "fam", buffer), TRANSCRIBE_STATUS_OK);
  // Equal addresses show that the tensor uses the mapped bytes themselves, not a copy.
  EXPECT_EQ(w1->data, map->data() + payload("w1"));
  EXPECT_EQ(w2->data, map->data() + payload("frontend.window"));
  std::vector<float> got(8);
  ggml_backend_tensor_get(w1, got.data(), 0, 8 * sizeof(float));
  EXPECT_EQ(got, (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f}));

  // A weight rewritten after the load changes the model's copy, never the file.
  static_cast<float*>(w1->data)[1] = 99.0f;
  // Reads the payload back through ordinary file access, so the check sees the file's contents and
  // not the changed mapping.
  std::vector<float> in_file(8);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>(payload("w1")), SEEK_SET);
  ASSERT_EQ(std::fread(in_file.data(), sizeof(float), 8, f), 8u);
  std::fclose(f);
  EXPECT_EQ(in_file[1], 0.5f);
  EXPECT_EQ(transcribe::MappedFile::open(dir.file("gone.gguf")), nullptr);
}

TEST_F(WeightFile, MapRefusesWhatTheReadRefuses) {
  std::unique_ptr<transcribe::MappedFile> map = transcribe::MappedFile::open(path);
  ASSERT_NE(map, nullptr);
  struct Case {
    const char* name;
    std::vector<int64_t> ne;
    const char* message;
  };
  const Case cases[] = {
      {"w3", {4}, "fam: tensor \"w3\" not in gguf data"},
      {"w1", {4, 3}, "fam: tensor \"w1\" has 32 bytes in the file, expected 48"},
  };
  for (const Case& c : cases) {
    log.lines.clear();
    Ctx w;
    ggml_tensor* t = w.add(c.name, GGML_TYPE_F32, c.ne);
    transcribe::BufferPtr buffer;
    EXPECT_EQ(gg::map_tensor_data(*map, file.gguf.get(), w.ctx, "fam", buffer), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // A refusal leaves neither a buffer nor a tensor pointing into the mapping.
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(t->data, nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, c.message);
  }

  // The file ends in the middle of the window's payload.
  std::unique_ptr<transcribe::MappedFile> cut = transcribe::MappedFile::open(truncated_copy(payload("frontend.window") + 4));
  // Mapping a shortened file succeeds; it is map_tensor_data that finds the window running past
  // the end.
  ASSERT_NE(cut, nullptr);
  Ctx w;
  w.add("w1", GGML_TYPE_F32, {4, 2});
  w.add("frontend.window", GGML_TYPE_F32, {3});
  transcribe::BufferPtr buffer;
  log.lines.clear();
  EXPECT_EQ(gg::map_tensor_data(*cut, file.gguf.get(), w.ctx, "fam", buffer), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "fam: short read for tensor \"frontend.window\" (12 bytes)");
}

TEST_F(WeightFile, ReadsHostF32Tables) {
  // The old value must vanish: the result is exactly three elements, so the reader replaces the
  // contents instead of appending.
  std::vector<float> out{99};
  ASSERT_EQ(gg::read_f32_tensor(file.gguf.get(), file, "frontend.window", 3, "fam", out), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(out, (std::vector<float>{10, 11, 12}));
  // An expected count of 0 accepts whatever length the file has.
  ASSERT_EQ(gg::read_f32_tensor(file.gguf.get(), file, "frontend.window", 0, "fam", out), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_TRUE(log.lines.empty());

  struct Case {
    const char* name;
    size_t expected;
    transcribe_status want;
    const char* message;
  };
  // Each failure has its own status. An absent tensor is reported by status alone, without a log
  // line, so a caller can treat the table as optional.
  const Case cases[] = {
      {"absent", 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
      {"h16", 0, TRANSCRIBE_STATUS_NOT_IMPLEMENTED, "fam: tensor \"h16\" has type 1, expected F32 (0)"},
      {"frontend.window", 4, TRANSCRIBE_STATUS_FILE_NOT_FOUND, "fam: tensor \"frontend.window\" has 3 elements, expected 4"},
  };
  for (const Case& c : cases) {
    log.lines.clear();
    // Puts a stale value back, so the empty check proves that the failing call cleared it.
    out = {99};
    EXPECT_EQ(gg::read_f32_tensor(file.gguf.get(), file, c.name, c.expected, "fam", out), c.want) << c.name;
    EXPECT_TRUE(out.empty());
    if (c.message == nullptr) {
      EXPECT_TRUE(log.lines.empty());
    } else {
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0].second, c.message);
    }
  }

  transcribe::ModelFile cut;
  // Leaves two of the three floats, hence "got 8 of 12 bytes". Even this partial data must not
  // reach out.
  cut.path = truncated_copy(payload("frontend.window") + 8);
  log.lines.clear();
  EXPECT_EQ(gg::read_f32_tensor(file.gguf.get(), cut, "frontend.window", 3, "fam", out), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].second, "fam: short read for tensor \"frontend.window\" (got 8 of 12 bytes)");
}

TEST_F(WeightFile, PromotesF16ToF32OnCpu) {
  Ctx w;
  ggml_tensor* h = w.add("h16", GGML_TYPE_F16, {4});
  place(w);
  ASSERT_EQ(gg::load_tensor_data(file, file.gguf.get(), w.ctx, "fam"), TRANSCRIBE_STATUS_OK);

  // Stands in for a model's weight field. The call receives its address together with the source
  // tensor, and promotion redirects it to the F32 copy.
  ggml_tensor* slot = h;
  transcribe::ContextPtr out_ctx;
  transcribe::BufferPtr out_buf;
  // Another primary kind: nothing to do.
  const int32_t cpu_kind = sel.primary_kind;
  // Poses as another backend kind for one call. The real kind is restored straight after, because
  // the second call depends on it.
  sel.primary_kind = 2;
  ASSERT_EQ(transcribe::promote_conv_pw_f16(sel, {{&slot, h}}, "fam", out_ctx, out_buf), TRANSCRIBE_STATUS_OK);
  sel.primary_kind = cpu_kind;
  EXPECT_EQ(slot, h);
  EXPECT_EQ(out_ctx, nullptr);

  ASSERT_EQ(transcribe::promote_conv_pw_f16(sel, {{&slot, h}}, "fam", out_ctx, out_buf), TRANSCRIBE_STATUS_OK);
  // The slot now points at a new tensor that keeps the name "h16", with its memory held by out_ctx
  // and out_buf.
  ASSERT_NE(slot, h);
  EXPECT_EQ(slot->type, GGML_TYPE_F32);
  EXPECT_STREQ(ggml_get_name(slot), "h16");
  std::vector<float> got(4);
  ggml_backend_tensor_get(slot, got.data(), 0, 4 * sizeof(float));
  EXPECT_EQ(got, (std::vector<float>{1.0f, -2.0f, 0.5f, 3.0f}));
  EXPECT_TRUE(log.contains("fam: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));
}

}  // namespace
