// One thread of the encoder against OpenBLAS sgemm (one thread) on the same
// matrix products: Whisper base with F32 weights and Parakeet of 0.6B width
// with F16 weights, random values, 30 s of noise. Per model: the encoder's and
// sgemm's GFLOP/s (FLOPs counted from the products the hyper-parameters give)
// and the encoder's time per FLOP over sgemm's, round by round.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "paired.hpp"
#include "kernels/products.hpp"
#include "parakeet/bench/random_gguf.hpp"
#include "platform/blas.hpp"
#include "support/whisper_files.hpp"
#include "transcribe.h"

namespace {

using transcribe::kernels::Product;

constexpr int32_t kSamples = 480000;  // 30 s at 16 kHz
constexpr int64_t kMelFrames = kSamples / 160;

struct Model {
  std::string name;
  std::string path;
  std::vector<Product> products;
};

// Whisper base's encoder; the decoder keeps base's width but only 32
// positions, so that decoding random weights stays short beside the encoder.
Model whisper_base() {
  namespace wt = transcribe::whisper::test;
  wt::TinySpec s;
  s.D = 512, s.H = 8, s.F = 2048, s.M = 80, s.S = 1500, s.T = 32, s.V = 51865, s.n_enc = 6, s.n_dec = 6;
  const std::string path = wt::temp_path("kernels_base.gguf");
  wt::write_gguf(path, s, wt::make_weights(s), [](gguf_context* g) {
    gguf_set_val_u32(g, "stt.whisper.decoder_start_token_id", 50258);
    gguf_set_val_u32(g, "stt.whisper.no_timestamps_token_id", 50363);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 50257);
    gguf_set_val_bool(g, "stt.capability.lang_detect", false);
    gguf_set_val_bool(g, "stt.capability.translate", false);
  });
  return {"whisper_base", path, transcribe::kernels::whisper_encoder({s.D, s.H, s.F, s.M, s.n_enc, 2 * s.S})};
}

// Parakeet 0.6B's layer (1024 wide, 8 heads, 4096 feed-forward, 256
// subsampling channels, 128 mel bands) with a CTC head; 6 of its 24 layers,
// since the others repeat the same products.
Model parakeet() {
  namespace pt = transcribe::parakeet::test;
  pt::Spec s;
  s.D = 1024, s.H = 8, s.F = 4096, s.K = 9, s.C = 256, s.M = 128, s.layers = 6, s.V = 1025;
  s.head = "ctc";
  const std::string path = pt::temp_path("kernels_parakeet.gguf");
  pt::WeightMap w = pt::make_weights(s, 5, false);
  w["head.ctc.weight"] = {{1, s.D, s.V}, {}};
  w["head.ctc.bias"] = {{s.V}, {}};
  transcribe::bench::write_random_f16(path, w, [&](gguf_context* g) { pt::set_keys(g, s); });
  // The front end frames a centred window every 160 samples.
  return {"parakeet", path,
          transcribe::kernels::parakeet_encoder({s.D, s.H, s.F, s.C, s.M, s.layers, kMelFrames + 1})};
}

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

bool measure(const Model& m, int rounds) {
  Encoder enc(m.path);
  if (!enc.ok()) {
    std::fprintf(stderr, "%s: model did not load\n", m.name.c_str());
    return false;
  }
  Sgemm sgemm(m.products);
  const double flops = transcribe::kernels::flops(m.products);
  enc.seconds();  // first run: graphs, buffers and pages
  sgemm.run();
  std::vector<double> enc_gflops, blas_gflops, ratios;
  for (int r = 0; r < rounds; ++r) {
    double e = 0, b = 0;
    if (r % 2 == 0) {
      b = yorl::bench::seconds_of([&] { sgemm.run(); });
      e = enc.seconds();
    } else {
      e = enc.seconds();
      b = yorl::bench::seconds_of([&] { sgemm.run(); });
    }
    if (e <= 0 || b <= 0) {
      std::fprintf(stderr, "%s: a run failed\n", m.name.c_str());
      return false;
    }
    enc_gflops.push_back(flops / e / 1e9);
    blas_gflops.push_back(flops / b / 1e9);
    ratios.push_back(e / b);
  }
  std::printf("# %s: %.1f GFLOP per encoder run\n", m.name.c_str(), flops / 1e9);
  // Higher is better here, so both figures go without a target; the ratio carries it.
  yorl::bench::print_value("kernels." + m.name + ".encoder_1t_gflops", enc_gflops, "GFLOP/s", 0);
  yorl::bench::print_value("kernels." + m.name + ".sgemm_1t_gflops", blas_gflops, "GFLOP/s", 0);
  yorl::bench::print_ratio("kernels." + m.name + ".encoder_over_sgemm_time_per_flop", ratios, 2.0);
  return true;
}

}  // namespace

int main() {
  transcribe_init_backends(YORL_BIN_DIR);
  const int rounds = yorl::bench::rounds();
  bool ok = true;
  for (Model (*make)() : {whisper_base, parakeet}) {
    const Model m = make();
    ok = measure(m, rounds) && ok;
    std::filesystem::remove(m.path);
  }
  return ok ? 0 : 1;
}
