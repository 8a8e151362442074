// One thread of the encoder on published checkpoints against OpenBLAS sgemm
// (one thread, F32 operands) on the same matrix products: per model file, the
// encoder's and sgemm's GFLOP/s (FLOPs counted from the products the file's
// hyper-parameters give) and the encoder's time per FLOP over sgemm's, round
// by round on 30 s of noise.
//
// sgemm runs in a child process whose environment has no OPENBLAS_CORETYPE or
// OPENBLAS_L2_SIZE, so it runs on the kernel OpenBLAS picks for this CPU, not
// on one a machine's settings force on it (an AVX2 kernel on an AVX-512 CPU
// runs at half speed).
//
// Model files: whisper-base-{f16,f32,q8_0}.gguf and parakeet-ctc-0.6b-{f16,f32,q8_0}.gguf
// (as scripts/get-model writes them) in the folders of YORL_KERNELS_MODELS
// (separated by ':'), else in the real-speech tests' model cache. A missing
// file is skipped, and said so.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "kernels/products.hpp"
#include "paired.hpp"
#include "platform/blas.hpp"
#include "kernels/model_files.hpp"
#include "support/real_speech_cache.hpp"
#include "support/whisper_files.hpp"
#include "transcribe.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using transcribe::kernels::Product;

constexpr int32_t kSamples = 480000;  // 30 s at 16 kHz
constexpr int64_t kMelFrames = kSamples / 160;

// ---- the sgemm side ----

// Every product of the list through sgemm, on buffers as large as the largest.
class Sgemm {
 public:
  explicit Sgemm(std::vector<Product> products) : products_(std::move(products)) {
    size_t a = 0, b = 0, c = 0;
    for (const Product& p : products_) {
      a = std::max(a, static_cast<size_t>(p.rows * p.k));
      b = std::max(b, static_cast<size_t>(p.n * p.k));
      c = std::max(c, static_cast<size_t>(p.rows * p.n));
    }
    a_.assign(a, 0.01f);
    b_.assign(b, 0.02f);
    c_.assign(c, 0.0f);
  }
  void run() {
    for (const Product& p : products_)
      for (int64_t i = 0; i < p.count; ++i)
        transcribe::platform::sgemm_row_major(false, true, static_cast<int32_t>(p.rows), static_cast<int32_t>(p.n),
                                              static_cast<int32_t>(p.k), 1.0f, a_.data(), static_cast<int32_t>(p.k),
                                              b_.data(), static_cast<int32_t>(p.k), 0.0f, c_.data(),
                                              static_cast<int32_t>(p.n));
  }

 private:
  std::vector<Product> products_;
  std::vector<float> a_, b_, c_;
};

// The child: names its kernel, reads the products (one "rows n k count" line
// each, then an empty line), then answers each "run" line with the seconds one
// pass over them took.
int sgemm_child() {
  std::printf("%s\n", transcribe::platform::blas_core_name().c_str());
  std::fflush(stdout);
  std::vector<Product> products;
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr && line[0] != '\n') {
    Product p;
    long long r = 0, n = 0, k = 0, c = 0;
    if (std::sscanf(line, "%lld %lld %lld %lld", &r, &n, &k, &c) != 4) return 2;
    p.rows = r, p.n = n, p.k = k, p.count = c;
    products.push_back(p);
  }
  Sgemm sgemm(std::move(products));
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::printf("%.9f\n", yorl::bench::seconds_of([&] { sgemm.run(); }));
    std::fflush(stdout);
  }
  return 0;
}

// The parent's handle on a child started from this program with a cleaned environment.
class SgemmChild {
 public:
  explicit SgemmChild(const std::vector<Product>& products) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("OPENBLAS_CORETYPE=") || v.starts_with("OPENBLAS_L2_SIZE=")) continue;
      env.emplace_back(v);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", flag = "--sgemm-child";
    char* argv[] = {self.data(), flag.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    const bool spawned = posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (!spawned || to_ == nullptr || from_ == nullptr) return;
    char line[256];
    if (std::fgets(line, sizeof line, from_) == nullptr) return;
    core_ = std::string(line, strcspn(line, "\n"));
    for (const Product& p : products)
      std::fprintf(to_, "%lld %lld %lld %lld\n", static_cast<long long>(p.rows), static_cast<long long>(p.n),
                   static_cast<long long>(p.k), static_cast<long long>(p.count));
    std::fprintf(to_, "\n");
    std::fflush(to_);
    ok_ = true;
  }
  ~SgemmChild() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  SgemmChild(const SgemmChild&) = delete;
  SgemmChild& operator=(const SgemmChild&) = delete;
  bool ok() const { return ok_; }
  const std::string& core() const { return core_; }
  // One pass over the products, timed in the child; 0 when it failed.
  double seconds() {
    char line[64];
    if (!ok_ || std::fputs("run\n", to_) < 0 || std::fflush(to_) != 0 || std::fgets(line, sizeof line, from_) == nullptr)
      return 0;
    return std::atof(line);
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string core_;
  bool ok_ = false;
};

// ---- the encoder side ----

// An unsigned integer key of the file, or -1.
int64_t key(gguf_context* g, const char* name) {
  const int64_t id = gguf_find_key(g, name);
  if (id < 0) return -1;
  switch (gguf_get_kv_type(g, id)) {
    case GGUF_TYPE_UINT32: return gguf_get_val_u32(g, id);
    case GGUF_TYPE_INT32: return gguf_get_val_i32(g, id);
    case GGUF_TYPE_UINT64: return static_cast<int64_t>(gguf_get_val_u64(g, id));
    case GGUF_TYPE_INT64: return gguf_get_val_i64(g, id);
    default: return -1;
  }
}

// The products the file's encoder computes on a 30 s clip, from its hyper-parameters.
std::optional<std::vector<Product>> products_of(const fs::path& path, bool whisper) {
  gguf_init_params gp{true, nullptr};
  gguf_context* g = gguf_init_from_file(path.c_str(), gp);
  if (g == nullptr) return std::nullopt;
  std::vector<Product> out;
  if (whisper) {
    const transcribe::kernels::WhisperShape s{
        key(g, "stt.whisper.encoder.d_model"),  key(g, "stt.whisper.encoder.n_heads"),
        key(g, "stt.whisper.encoder.ffn_dim"),  key(g, "stt.whisper.encoder.num_mel_bins"),
        key(g, "stt.whisper.encoder.n_layers"), 2 * 1500};
    if (std::min({s.D, s.H, s.F, s.M, s.layers}) > 0) out = transcribe::kernels::whisper_encoder(s);
  } else {
    // The front end frames a centred window every 160 samples.
    const transcribe::kernels::ParakeetShape s{
        key(g, "stt.parakeet.encoder.d_model"),  key(g, "stt.parakeet.encoder.n_heads"),
        key(g, "stt.parakeet.encoder.d_ff"),     key(g, "stt.parakeet.encoder.subsampling_channels"),
        key(g, "stt.frontend.num_mels"),         key(g, "stt.parakeet.encoder.n_layers"),
        kMelFrames + 1};
    if (std::min({s.D, s.H, s.F, s.C, s.M, s.layers}) > 0) out = transcribe::kernels::parakeet_encoder(s);
  }
  gguf_free(g);
  if (out.empty()) return std::nullopt;
  return out;
}

// Seeded noise at a tenth of full scale.
std::vector<float> noise() {
  std::vector<float> pcm(kSamples);
  transcribe::whisper::test::Lcg rng{1};
  for (float& v : pcm) v = 0.1f * static_cast<float>(rng.next());
  return pcm;
}

// A model on a one-thread session; seconds() runs the clip once and gives the
// encoder's share of it.
class Encoder {
 public:
  explicit Encoder(const std::string& path) : pcm_(noise()) {
    if (transcribe_model_load_file(path.c_str(), nullptr, &model_) != TRANSCRIBE_STATUS_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session_init(model_, &sp, &session_);
  }
  ~Encoder() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  bool ok() const { return session_ != nullptr; }
  double seconds() {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    transcribe_reset_timings(session_);
    if (transcribe_run(session_, pcm_.data(), kSamples, &rp) != TRANSCRIBE_STATUS_OK) return 0;
    transcribe_timings t;
    transcribe_timings_init(&t);
    transcribe_get_timings(session_, &t);
    return t.encode_ms / 1000.0;
  }

 private:
  std::vector<float> pcm_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

bool measure(const std::string& name, const fs::path& path, const std::vector<Product>& products, int rounds) {
  Encoder enc(path.string());
  if (!enc.ok()) {
    std::fprintf(stderr, "%s: %s did not load\n", name.c_str(), path.c_str());
    return false;
  }
  SgemmChild sgemm(products);
  if (!sgemm.ok()) {
    std::fprintf(stderr, "%s: the sgemm child did not start\n", name.c_str());
    return false;
  }
  std::printf("# %s: %s; OpenBLAS kernel %s\n", name.c_str(), path.c_str(), sgemm.core().c_str());
  const double flops = transcribe::kernels::flops(products);
  enc.seconds();  // first runs: graphs, buffers and pages
  sgemm.seconds();
  std::vector<double> enc_gflops, blas_gflops, ratios;
  for (int r = 0; r < rounds; ++r) {
    double e = 0, b = 0;
    if (r % 2 == 0) {
      b = sgemm.seconds();
      e = enc.seconds();
    } else {
      e = enc.seconds();
      b = sgemm.seconds();
    }
    if (e <= 0 || b <= 0) {
      std::fprintf(stderr, "%s: a run failed\n", name.c_str());
      return false;
    }
    enc_gflops.push_back(flops / e / 1e9);
    blas_gflops.push_back(flops / b / 1e9);
    ratios.push_back(e / b);
  }
  std::printf("# %s: %.1f GFLOP per encoder run\n", name.c_str(), flops / 1e9);
  // Higher is better here, so both figures go without a target; the ratio carries it.
  yorl::bench::print_value("kernels." + name + ".encoder_1t_gflops", enc_gflops, "GFLOP/s", 0);
  yorl::bench::print_value("kernels." + name + ".sgemm_1t_gflops", blas_gflops, "GFLOP/s", 0);
  yorl::bench::print_ratio("kernels." + name + ".encoder_over_sgemm_time_per_flop", ratios, 1.25);
  return true;
}

using transcribe::bench::find_model;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--sgemm-child") == 0) return sgemm_child();
  transcribe_init_backends(YORL_BIN_DIR);
  const int rounds = yorl::bench::rounds(5);
  const std::vector<fs::path> folders = transcribe::bench::kernels_model_folders();
  bool ok = true;
  struct Wanted {
    const char* name;
    const char* file;
    bool whisper;
  };
  for (const Wanted& w : {Wanted{"whisper_base_f16", "whisper-base-f16.gguf", true},
                          Wanted{"whisper_base_f32", "whisper-base-f32.gguf", true},
                          Wanted{"whisper_base_q8_0", "whisper-base-q8_0.gguf", true},
                          Wanted{"parakeet_ctc_0.6b_f16", "parakeet-ctc-0.6b-f16.gguf", false},
                          Wanted{"parakeet_ctc_0.6b_f32", "parakeet-ctc-0.6b-f32.gguf", false},
                          Wanted{"parakeet_ctc_0.6b_q8_0", "parakeet-ctc-0.6b-q8_0.gguf", false}}) {
    const std::optional<fs::path> path = find_model(folders, w.file);
    if (!path) {
      std::printf("# SKIP %s: no %s in YORL_KERNELS_MODELS or the real-speech model cache\n", w.name, w.file);
      continue;
    }
    const std::optional<std::vector<Product>> products = products_of(*path, w.whisper);
    if (!products) {
      std::fprintf(stderr, "%s: %s lacks the encoder's size keys\n", w.name, path->c_str());
      ok = false;
      continue;
    }
    ok = measure(w.name, *path, *products, rounds) && ok;
  }
  return ok ? 0 : 1;
}
