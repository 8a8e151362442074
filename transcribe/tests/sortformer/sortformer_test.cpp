// The Sortformer diariser: loader checks, the run through the C interface,
// the transformer layer against a plain forward pass, and the speaker cache.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/conformer_ref.hpp"
#include "support/parakeet_harness.hpp"
#include "blocks/diariser/stream.hpp"
#include "ggml-backend.h"
#include "sortformer/model.hpp"
#include "support/sortformer_tiny.hpp"
#include "transcribe.h"

namespace transcribe::sortformer::test {
namespace {

using Errors = parakeet::test::ErrorLines;

// Builds the weights for a spec, lets edit change the map, then writes the file with keys passed
// on to the writer. A failed write is recorded but the path is still returned, and the caller
// removes the file.
std::string file_of(const Spec& s, const std::function<void(WeightMap&)>& edit = {},
                    const std::function<void(gguf_context*)>& keys = {}) {
  WeightMap w;
  add_weights(w, s);
  // An empty std::function throws when called, so the default argument has to be tested first.
  if (edit) edit(w);
  const std::string path = parakeet::test::temp_path("sortformer.gguf");
  EXPECT_TRUE(write_gguf(path, s, w, keys));
  return path;
}

// The fill shows any field init leaves untouched. The last call checks that a null pointer is
// accepted.
TEST(SortformerExt, InitWritesItsDefaultsOverGarbage) {
  transcribe_sortformer_stream_ext e;
  std::memset(&e, 0xAA, sizeof e);
  transcribe_sortformer_stream_ext_init(&e);
  EXPECT_EQ(e.struct_size, 24u);
  EXPECT_EQ(e.kind, TRANSCRIBE_EXT_SFST);
  EXPECT_EQ(e.preset, 0u);
  EXPECT_EQ(e.reserved0, 0u);
  EXPECT_EQ(e.reserved1, 0u);
  transcribe_sortformer_stream_ext_init(nullptr);
}

// One way to break a good file. A case fills either weights or keys and leaves the other empty;
// line is the error text the load must report.
struct Refusal {
  const char* what;
  std::function<void(WeightMap&)> weights;
  std::function<void(gguf_context*)> keys;
  const char* line;
};

// Each case starts from the default spec and breaks one thing. Zero heads gets the "not divisible"
// line, so zero has to be caught before any division by it. With 3 encoder heads, a width of 8
// leaves a remainder of 2.
TEST(SortformerLoad, RefusedFilesGiveStatusFourAndTheirLine) {
  const Refusal cases[] = {
      {"missing key", {}, [](gguf_context* g) { gguf_remove_key(g, "stt.sortformer.max_speakers"); },
       "sortformer: missing KV stt.sortformer.max_speakers"},
      {"wrong type", {}, [](gguf_context* g) { gguf_set_val_i32(g, "stt.sortformer.frame_hop", 1280); },
       "sortformer: KV stt.sortformer.frame_hop has wrong type"},
      {"pre_ln", {}, [](gguf_context* g) { gguf_set_val_bool(g, "stt.sortformer.transformer.pre_ln", true); },
       "sortformer: pre_ln=true transformer not supported (post-LN only)"},
      {"heads 0", {}, [](gguf_context* g) { gguf_set_val_u32(g, "stt.sortformer.transformer.n_heads", 0); },
       "sortformer: tf_d_model 8 not divisible by tf_n_heads 0"},
      {"no speakers", {}, [](gguf_context* g) { gguf_set_val_u32(g, "stt.sortformer.max_speakers", 0); },
       "sortformer: max_speakers must be >= 1 (got 0)"},
      {"no hop", {}, [](gguf_context* g) { gguf_set_val_u32(g, "stt.sortformer.frame_hop", 0); },
       "sortformer: frame_hop must be >= 1 (got 0)"},
      {"encoder heads", {}, [](gguf_context* g) { gguf_set_val_u32(g, "stt.sortformer.encoder.n_heads", 3); },
       "sortformer: encoder d_model (8) not divisible by n_heads (3)"},
      {"spk head", [](WeightMap& w) { w.erase("diar.spk_head.weight"); }, {},
       "sortformer: missing tensor diar.spk_head.weight"},
      {"fc1 shape", [](WeightMap& w) { w["diar.fc1.weight"].ne = {4, 16}; }, {},
       "sortformer: tensor diar.fc1.weight shape mismatch: have [4,16] want [8,8]"},
      {"encoder tensor", [](WeightMap& w) { w.erase("enc.blocks.0.conv.bn.running_var"); }, {},
       "sortformer: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
      {"encoder shape", [](WeightMap& w) { w["enc.blocks.0.attn.pos_bias_u"].ne = {8}; }, {},
       "sortformer: tensor \"enc.blocks.0.attn.pos_bias_u\" shape mismatch: expected ne[0]=4, got 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Created inside the loop and before the load, so that a line reported by an earlier case
    // cannot satisfy this one.
    Errors e;
    const std::string path = file_of(Spec{}, c.weights, c.keys);
    transcribe_model* m = nullptr;
    // All the cases share this status, so only the reported line proves that the intended check
    // refused the file.
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &m), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(m, nullptr);
    std::remove(path.c_str());
    EXPECT_TRUE(e.has(c.line)) << (e.lines.empty() ? "(none)" : e.lines.back());
  }
}

// Owns a model and one session on it, loaded from a temporary file whose head biases the test
// picks. A failed load leaves both pointers null, so tests assert on session before using it.
struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  explicit Loaded(const Spec& s, const std::vector<float>& head_bias) {
    Errors e;
    const std::string path = file_of(s, [&](WeightMap& w) { fix_head(w, s, head_bias); });
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    std::remove(path.c_str());
    // EXPECT records a failure and carries on, so the constructor must stop here itself rather
    // than open a session on a null model.
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
  }
  // The session was created from the model, so it goes first. After a failed load both calls
  // receive null.
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
};

// The bias of 10 holds the first speaker on and -10 holds the other three off, so the expected
// turns do not depend on the random weights or the noise.
TEST(SortformerRun, SpeakerKeptOnGivesOneTurnOverTheWholeInput) {
  Loaded l(Spec{}, {10.0f, -10.0f, -10.0f, -10.0f});
  ASSERT_NE(l.session, nullptr);
  EXPECT_STREQ(transcribe_model_variant_string(l.model), "diar_streaming_sortformer_4spk-v2.1");
  const auto pcm = noise(16000);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_run(l.session, pcm.data(), 16000, &rp), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_n_speaker_segments(l.session), 1);
  transcribe_speaker_segment seg;
  transcribe_speaker_segment_init(&seg);
  ASSERT_EQ(transcribe_get_speaker_segment(l.session, 0, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.t0_ms, 0);
  // Turns end on whole 80 ms frames: 16000 samples at 1280 a frame make 12.5, rounded up to 13,
  // and 13 x 80 = 1040. The end may therefore lie past the 1000 ms of audio.
  EXPECT_EQ(seg.t1_ms, 1040);
  // Speakers are numbered from 1, so column 0 of the probabilities is speaker 1.
  EXPECT_EQ(seg.speaker, 1);
  EXPECT_TRUE(std::isnan(seg.confidence));
  EXPECT_STREQ(transcribe_full_text(l.session), "");

  transcribe_sortformer_stream_ext ext;
  transcribe_sortformer_stream_ext_init(&ext);
  // Presets run from 0 to 3, so 4 is the first value out of range. The run parameters only point
  // at ext, which must stay alive for every run below.
  ext.preset = 4;
  rp.ext = reinterpret_cast<transcribe_ext_header*>(&ext);
  EXPECT_EQ(transcribe_run(l.session, pcm.data(), 16000, &rp), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // The same session is used again here, so the refused run must leave it usable. Each run also
  // replaces the earlier result, or the count would grow past 1.
  for (uint32_t preset : {1u, 2u, 3u}) {
    ext.preset = preset;
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), 16000, &rp), TRANSCRIBE_STATUS_OK) << preset;
    EXPECT_EQ(transcribe_n_speaker_segments(l.session), 1) << preset;
  }
}

// Three seconds make 37.5 frames, rounded up to 38, far more than the 12 rows the cache may hold.
// The cache must be compressed on the way, yet the turns still have to span all 38 frames.
TEST(SortformerRun, LongInputOverflowsTheCacheAndKeepsEveryFrame) {
  Spec s;
  s.spkcache_len = 12;  // three silence rows for each of four speakers
  Loaded l(s, {10.0f, -10.0f, 10.0f, -10.0f});
  ASSERT_NE(l.session, nullptr);
  const auto pcm = noise(48000);
  ASSERT_EQ(transcribe_run(l.session, pcm.data(), 48000, nullptr), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_n_speaker_segments(l.session), 2);
  transcribe_speaker_segment seg;
  transcribe_speaker_segment_init(&seg);
  // Index 1 is the second turn. Speakers 1 and 3 are held on by their biases, so it belongs to
  // speaker 3.
  ASSERT_EQ(transcribe_get_speaker_segment(l.session, 1, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.speaker, 3);
  EXPECT_EQ(seg.t1_ms, 38 * 80);
  // The C interface does not show the cache, so the test casts to the concrete session to read its
  // state.
  const auto* ss = dynamic_cast<const SortformerSession*>(l.session);
  ASSERT_NE(ss, nullptr);
  // Without this check the test could pass on an input that never filled the cache.
  EXPECT_GT(ss->state.compressions, 0);
  EXPECT_EQ(ss->state.cache_rows, 12);
}

// Zero or negative lengths in the file fall back to defaults. A preset named in the environment
// beats the one passed in, and single-value variables are applied on top of the chosen preset.
TEST(SortformerConfig, PresetsAndEnvironmentResolveInOrder) {
  HParams hp;
  hp.chunk_len = 0, hp.fifo_len = -5, hp.spkcache_len = 0, hp.spkcache_update_period = 0;
  StreamConfig c;
  resolve_stream_config(c, hp, 0);
  EXPECT_EQ(c.chunk_len, 188);
  EXPECT_EQ(c.spkcache_len, 188);
  EXPECT_EQ(c.update_period, 188);
  EXPECT_EQ(c.fifo_len, 0);  // a negative FIFO length counts as none
  setenv("TRANSCRIBE_SORTFORMER_STREAM_PRESET", "small", 1);
  // The caller asks for preset 2, but "small" from the environment wins.
  resolve_stream_config(c, hp, 2);
  EXPECT_EQ(c.chunk_len, 20);
  EXPECT_EQ(c.spkcache_len, 24);
  setenv("TRANSCRIBE_SORTFORMER_STREAM_PRESET", "nonsense", 1);
  setenv("TRANSCRIBE_SORTFORMER_STREAM_LC", "12abc", 1);
  setenv("TRANSCRIBE_SORTFORMER_STREAM_RC", "x3", 1);
  setenv("TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", "-4", 1);
  // An unknown preset name falls back to the caller's preset 2, with its chunk of 124. "12abc" is
  // read up to its last digit as 12, while "x3" has no leading number and "-4" is negative, so
  // neither changes its value.
  resolve_stream_config(c, hp, 2);
  EXPECT_EQ(c.chunk_len, 124);
  EXPECT_EQ(c.lc, 12);
  EXPECT_EQ(c.rc, 1);
  EXPECT_EQ(c.update_period, 188);
  // The environment belongs to the whole process, so leftovers would change later tests. The
  // checks above are EXPECT, not ASSERT, so a failing one still reaches this loop.
  for (const char* v : {"TRANSCRIBE_SORTFORMER_STREAM_PRESET", "TRANSCRIBE_SORTFORMER_STREAM_LC",
                        "TRANSCRIBE_SORTFORMER_STREAM_RC", "TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD"})
    unsetenv(v);
}

TEST(SortformerSegments, ThresholdIsStrictAndGapsSplitTurns) {
  transcribe_session s;
  // Speaker 1: on, on, off (exactly 0.5), on. Speaker 2: on through the end.
  const float p[] = {0.9f, 0.6f, 0.8f, 0.6f, 0.5f, 0.7f, 0.7f, 0.9f};
  // The probabilities hold one row per frame and one column per speaker: speaker 1 reads 0.9, 0.8,
  // 0.5, 0.7 and speaker 2 reads 0.6, 0.6, 0.7, 0.9.
  emit_speaker_segments(&s, p, 4, 2, 80.0, 0.5f);
  ASSERT_EQ(s.speaker_segments.size(), 3u);
  EXPECT_EQ(s.speaker_segments[0].speaker, 1);
  // The end is exclusive: frames 0 and 1 are on, so the turn stops at 2 x 80 = 160. The next
  // starts at frame 3, 3 x 80 = 240.
  EXPECT_EQ(s.speaker_segments[0].t1_ms, 160);
  EXPECT_EQ(s.speaker_segments[1].t0_ms, 240);
  // Turns are grouped by speaker, not sorted by time, so this one comes last although it starts at
  // 0.
  EXPECT_EQ(s.speaker_segments[2].speaker, 2);
  EXPECT_EQ(s.speaker_segments[2].t0_ms, 0);
  // A turn still open after the last frame is closed at the frame count, 4 x 80 = 320.
  EXPECT_EQ(s.speaker_segments[2].t1_ms, 320);
}

// Twenty rows must shrink to exactly 12, with one silence row reserved for each of the two
// speakers.
TEST(SortformerCache, CompressionKeepsTheLengthAndEndsEachSpeakerWithSilence) {
  StreamConfig cfg;
  cfg.spkcache_len = 12;
  cfg.sil_rows = 1;
  const int32_t S = 2, D = 3, L = 20;
  StreamState st;
  st.reset(D);
  st.silence = {7.0f, 7.0f, 7.0f};
  for (int32_t f = 0; f < L; ++f) {
    // Every column of a row holds its frame number, so a row that survives can be traced back to
    // its frame.
    for (int32_t d = 0; d < D; ++d) st.cache_emb.push_back(static_cast<float>(f));
    st.cache_probs.push_back(f % 2 == 0 ? 0.9f : 0.1f);  // speaker 1 on even rows
    st.cache_probs.push_back(f < 3 ? 0.8f : 0.0f);       // speaker 2 only at the start
  }
  // The vectors were filled by hand, so the row count has to be set to match them: 60 embedding
  // values and 40 probabilities for 20 rows.
  st.cache_rows = L;
  st.cache_probs_set = true;
  compress_speaker_cache(st, cfg, S, D);
  ASSERT_EQ(st.cache_rows, 12);
  ASSERT_EQ(st.cache_emb.size(), 12u * D);
  // Speaker 1's frames in time order, then its silence row; speaker 2 likewise.
  std::vector<float> rows;
  // The first column is enough to identify a row; row j starts at j x D.
  for (int32_t j = 0; j < 12; ++j) rows.push_back(st.cache_emb[static_cast<size_t>(j) * D]);
  int32_t silence = 0;
  for (float r : rows) silence += r == 7.0f;
  EXPECT_GE(silence, 2);
  // Only neighbours that are both frames are compared. The frame number may drop where the second
  // speaker's rows begin, but only across a silence row.
  for (size_t j = 1; j < rows.size(); ++j)
    if (rows[j] != 7.0f && rows[j - 1] != 7.0f && rows[j - 1] > rows[j]) ADD_FAILURE() << "rows out of order at " << j;
  EXPECT_EQ(st.compressions, 1);
}

// The post-LN transformer layer against a plain forward pass.
TEST(SortformerRun, OfflineInputIsScaledByTheReciprocalOfItsPeak) {
  // The class multiplies by 1 / (peak + 1e-3): dividing by the sum rounds these two samples the other way.
  const std::vector<float> pcm = {0x1.b324p-1f, 0x1.99999ap-4f, -0x1.666666p-1f};
  std::vector<float> out;
  peak_normalise(pcm.data(), static_cast<int32_t>(pcm.size()), out);
  ASSERT_EQ(out.size(), pcm.size());
  // Exact comparison is deliberate, since a tolerance would accept either rounding. The peak is
  // about 0.85, so the first sample becomes roughly 0.85 / 0.851 = 0.9988.
  EXPECT_EQ(out[0], 0x1.ff65f4p-1f);
  EXPECT_EQ(out[1], 0x1.e161b6p-4f);
  EXPECT_EQ(out[2], -0x1.a5358p-1f);
}

// Runs one layer through a ggml graph and repeats it step by step in double precision on the same
// weights and input. Five frames of width 8 are split over two heads of width 4.
TEST(SortformerGraph, TransformerLayerMatchesReference) {
  using conformer::test::Bank;
  const int H = 8, heads = 2, F = 16, T = 5, h = H / heads;
  Bank b;
  TransformerLayer l;
  l.norm_1_w = b.add("n1w", {H}, 0.2, 1.0), l.norm_1_b = b.add("n1b", {H}, 0.1);
  l.q_w = b.add("qw", {H, H}, 0.3), l.q_b = b.add("qb", {H}, 0.1);
  l.k_w = b.add("kw", {H, H}, 0.3), l.k_b = b.add("kb", {H}, 0.1);
  l.v_w = b.add("vw", {H, H}, 0.3), l.v_b = b.add("vb", {H}, 0.1);
  l.out_w = b.add("ow", {H, H}, 0.3), l.out_b = b.add("ob", {H}, 0.1);
  l.norm_2_w = b.add("n2w", {H}, 0.2, 1.0), l.norm_2_b = b.add("n2b", {H}, 0.1);
  // ggml puts the input width first, so {H, F} widens 8 to 16 and {F, H} below narrows it again.
  l.ff_in_w = b.add("fiw", {H, F}, 0.3), l.ff_in_b = b.add("fib", {F}, 0.1);
  l.ff_out_w = b.add("fow", {F, H}, 0.2), l.ff_out_b = b.add("fob", {H}, 0.1);
  // The input lives in the bank as well, so the reference can read the same values back by name.
  ggml_tensor* y = b.add("y", {H, T}, 1.0);
  conformer::test::Compute c;
  ggml_tensor* out = build_transformer_layer(c.ctx, l, y, H, heads, T);
  ASSERT_TRUE(c.run({out}));
  namespace ref = conformer::ref;
  const ref::Vec x = ref::to_d(b["y"]);
  const ref::Vec q = ref::linear(b["qw"], &b["qb"], H, H, x), k = ref::linear(b["kw"], &b["kb"], H, H, x);
  const ref::Vec v = ref::linear(b["vw"], &b["vb"], H, H, x);
  const ref::Vec att = ref::attend(q, k, v, T, heads, h, H);
  const ref::Vec o = ref::linear(b["ow"], &b["ob"], H, H, att);
  // Post-LN order: the input is added to the attention output first, and the sum is normalised.
  // The result feeds both the feed-forward part and its residual.
  const ref::Vec y1 = ref::layer_norm(ref::add(o, x), H, b["n1w"], &b["n1b"]);
  ref::Vec f = ref::linear(b["fiw"], &b["fib"], H, F, y1);
  // The activation between the two feed-forward products is a ReLU.
  for (double& e : f) e = std::max(0.0, e);
  const ref::Vec want = ref::layer_norm(ref::add(ref::linear(b["fow"], &b["fob"], F, H, f), y1), H, b["n2w"], &b["n2b"]);
  conformer::test::expect_close(conformer::test::get(out), want, 1e-4);
}

// Each row holds sine and cosine in alternate columns for one relative position, counting down. A
// single row is position 0, giving 0, 1, 0, 1.
TEST(SortformerGraph, PositionTableRunsFromPlusToMinus) {
  std::vector<float> table, scratch;
  make_rel_pos_table(table, scratch, 1, 4);
  EXPECT_EQ(table, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
  // Three rows stand for positions 1, 0 and -1, so index 0 is the sine of 1 and index 6, the start
  // of the third row, the sine of -1.
  make_rel_pos_table(table, scratch, 3, 3);  // odd width: the last column stays 0
  EXPECT_FLOAT_EQ(table[0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(table[2], 0.0f);
  EXPECT_FLOAT_EQ(table[6], std::sin(-1.0f));
}

}  // namespace
}  // namespace transcribe::sortformer::test
