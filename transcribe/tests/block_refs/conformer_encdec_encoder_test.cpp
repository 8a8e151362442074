// The encoder graph of the conformer encoder-decoder block against its one plain
// pass, one case per family on the block: each with its own shapes, weight names
// and projection. The graph folds the query bias into the position biases and
// the batch norms at load; the plain pass reads the raw tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "blocks/conformer_encdec/model.hpp"
#include "ggml.h"
#include "support/canary_qwen_tiny.hpp"
#include "support/canary_tiny.hpp"
#include "support/cohere_tiny.hpp"
#include "support/conformer_encdec_ref.hpp"

namespace transcribe::conformer_encdec {
namespace {

using whisper::test::WeightMap;

struct Mel {
  int frames;
  uint32_t seed;
};

struct EncoderCase {
  std::string family;
  cohere::test::Spec enc;  // the encoder's shapes, as the plain pass reads them
  WeightMap w;
  std::function<void(gguf_context*)> keys;
  const char* proj;  // the projection after the encoder; null: none
  // Flash attention casts its mask to half precision: exact comparisons load without it.
  bool no_flash;
  std::vector<Mel> mels;
};

std::vector<EncoderCase> cases() {
  std::vector<EncoderCase> out;
  {
    cohere::test::Spec s;
    s.layers = 2;
    s.D = 16;
    out.push_back({"cohere", s, cohere::test::make_weights(s), [s](gguf_context* g) { cohere::test::set_keys(g, s); },
                   "enc_dec_proj", true, {{1, 1}, {9, 9}, {40, 40}}});
  }
  {
    // Without a projection the decoder attends to the encoder's own states.
    cohere::test::Spec s;
    s.D = 16, s.layers = 3;
    out.push_back({"canary", s, canary::test::make_weights(s, false, 7),
                   [s](gguf_context* g) { canary::test::set_keys(g, s, "canary", false); }, nullptr, true, {{24, 8}}});
  }
  {
    canary_qwen::test::Spec s;
    s.enc.layers = 2;
    s.enc.D = 16;
    out.push_back({"canary_qwen", s.enc, canary_qwen::test::make_weights(s), canary_qwen::test::keys(s), "enc.proj",
                   false, {{1, 1}, {9, 9}, {40, 40}}});
  }
  return out;
}

TEST(ConformerEncDecEncoder, EveryFamilyMatchesThePlainPass) {
  for (const EncoderCase& c : cases()) {
    SCOPED_TRACE(c.family);
    if (c.no_flash) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    cohere::test::Engine e("encoder_" + c.family, c.keys, c.w);
    unsetenv("TRANSCRIBE_NO_FLASH");
    ASSERT_NE(e.session, nullptr);
    auto& m = *static_cast<EncDecModel*>(e.model);
    auto& ss = *static_cast<EncDecSession*>(e.session);
    EXPECT_EQ(m.proj_w != nullptr, c.proj != nullptr);
    if (c.no_flash) {
      EXPECT_FALSE(ss.encoder_flash);
    }
    for (const Mel& in : c.mels) {
      std::vector<float> mel(static_cast<size_t>(128 * in.frames));
      whisper::test::Lcg rng{in.seed};
      for (float& v : mel) v = static_cast<float>(rng.next());
      int32_t T = 0;
      ASSERT_EQ(encode_features(ss, m, mel, in.frames, -1, T), TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(T, encoder_frames(in.frames, 8));
      const auto want = test::reference_encoder(c.w, c.enc, mel, in.frames, c.proj);
      ASSERT_EQ(want.size(), ss.encoder_host.size());
      for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(ss.encoder_host[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << in.frames << " " << i;
      if (c.proj == nullptr) {
        EXPECT_STREQ(ggml_get_name(ss.encoder_out), "enc.final");
      }
    }
  }
}

}  // namespace
}  // namespace transcribe::conformer_encdec
