// The batched greedy loop over a tiny step graph on the CPU backend. The graph
// chooses token table[t] for a fed token t unless a sequence's bias says
// otherwise, writes each step's position into a per-sequence cache row at
// kv_idx, and reports how many positions its mask row leaves visible.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "blocks/decode.hpp"
#include "core/session.hpp"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"

namespace {

// The tests run the greedy loop against a graph small enough for each token, step count and cache
// row to be worked out by hand. A test fills the shared tensors with `make_weights`, then calls
// `decode` or drives a `BatchedStepLoop` itself; both take their step graphs from `builder`. The
// loop asks for a graph per view size and comes back for a larger one when positions outgrow it,
// while the cache tensor stays the same across views. The fixture records the sizes asked for, the
// log lines and the outputs.
constexpr int32_t V = 16;    // vocabulary
constexpr int32_t kEot = 15;
// The cache and the position ramp have this many rows, whatever the view size, so no test may let
// positions go past it.
constexpr int32_t P = 448;   // cache rows

struct Session : transcribe_session {};

// Owns the backend, scheduler, weights and graphs of one test. The raw pointers beside the owning
// ones are what the ggml calls take.
class DecodeTest : public ::testing::Test {
 public:
  void SetUp() override {
    ggml_backend_load_all_from_path(YORL_BIN_DIR);
    // The backends are loadable modules, so the CPU one can be made only after the load above has
    // registered it.
    owned_cpu.reset(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    cpu = owned_cpu.get();
    ASSERT_NE(cpu, nullptr);
    // One compute thread: the graphs are tiny and tests run side by side.
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu));
    // The setter is looked up by name because it lives in the loaded module. A backend that does
    // not offer it simply keeps its own thread count.
    auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_threads) set_threads(cpu, 1);
    owned_sched.reset(ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, false));
    sched = owned_sched.get();
    logs.clear();
    transcribe_log_set([](int32_t, const char* text, void* user) { static_cast<DecodeTest*>(user)->logs.push_back(text); },
                       this);
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, which is destroyed after the test, so a later
    // message must not reach it.
    transcribe_log_set(nullptr, nullptr);
  }

  // next(t) = t + 1; bias[b] makes sequence b always choose that token (-1: none).
  void make_weights(int32_t n_batch, const std::vector<int32_t>& bias_token) {
    ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
    owned_weights.reset(ggml_init(p));
    weights = owned_weights.get();
    table = ggml_new_tensor_2d(weights, GGML_TYPE_F32, V, V);
    bias = ggml_new_tensor_2d(weights, GGML_TYPE_F32, V, n_batch);
    ramp = ggml_new_tensor_2d(weights, GGML_TYPE_F32, 1, P);
    cache = ggml_new_tensor_3d(weights, GGML_TYPE_F32, 1, P, n_batch);
    owned_weights_buf.reset(ggml_backend_alloc_ctx_tensors(weights, cpu));
    // The cache starts at -1, a value no position can have, so rows that were never written stand
    // out.
    std::vector<float> t(V * V, 0.0f), b(static_cast<size_t>(V * n_batch), 0.0f), r(P), c(static_cast<size_t>(P * n_batch), -1.0f);
    // Row i of the table has its 1 at column i + 1, so feeding 2 chooses 3. The clamp makes the
    // last token choose itself instead of writing outside its row.
    for (int32_t i = 0; i < V; ++i) t[static_cast<size_t>(i * V + std::min(i + 1, V - 1))] = 1.0f;
    // 10 outweighs the table's 1, so a biased sequence chooses its token whatever it is fed.
    for (int32_t s = 0; s < n_batch; ++s)
      if (bias_token[static_cast<size_t>(s)] >= 0) b[static_cast<size_t>(s * V + bias_token[static_cast<size_t>(s)])] = 10.0f;
    for (int32_t i = 0; i < P; ++i) r[static_cast<size_t>(i)] = static_cast<float>(i);
    ggml_backend_tensor_set(table, t.data(), 0, t.size() * 4);
    ggml_backend_tensor_set(bias, b.data(), 0, b.size() * 4);
    ggml_backend_tensor_set(ramp, r.data(), 0, r.size() * 4);
    ggml_backend_tensor_set(cache, c.data(), 0, c.size() * 4);
    batch = n_batch;
  }

  transcribe::StepBuilder builder() {
    return [this](int32_t n_kv, transcribe::EncDecStepIO& io) {
      // Recorded before the failure check, so a size whose build fails is listed too.
      built.push_back(n_kv);
      if (n_kv == fail_at) return false;
      ggml_init_params p{ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true};
      // Each context is kept until the fixture goes, so tensors of an earlier view, and `visible`
      // with them, are not freed while a test may still read them.
      graphs.emplace_back(ggml_init(p), ggml_free);
      ggml_context* ctx = graphs.back().get();
      io.token_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, batch);
      io.pos_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, batch);
      io.kv_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, batch);
      io.self_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, batch);
      // Marked as inputs so that the allocator gives them memory the loop can fill before the
      // graph runs.
      for (ggml_tensor* in : {io.token_ids, io.pos_ids, io.kv_idx, io.self_mask}) ggml_set_input(in);

      // Each fed token picks its row of the table, and the sequence's bias row is added, giving V
      // scores per sequence for the arg-max.
      ggml_tensor* logits = ggml_add(ctx, ggml_get_rows(ctx, table, io.token_ids), bias);
      io.next_tokens = ggml_argmax(ctx, logits);
      // An output's memory is not reused by later nodes, so it can still be read after the
      // compute. `visible` is marked for the same reason.
      ggml_set_output(io.next_tokens);

      // The ramp turns a position id into the same number as a float. The reshapes give every
      // sequence one row and one row index of its own, so each writes only to its own part of the
      // cache.
      ggml_tensor* pos = ggml_reshape_3d(ctx, ggml_get_rows(ctx, ramp, io.pos_ids), 1, 1, batch);
      ggml_tensor* rows = ggml_reshape_2d(ctx, io.kv_idx, 1, batch);
      ggml_tensor* written = ggml_set_rows(ctx, cache, pos, rows);

      // An open mask entry is 0 and exp(0) is 1, while a strongly negative entry gives 0, so the
      // row sum counts the visible positions. With positions 0 to 2 open in a view of 8 the sum is
      // 3.
      visible = ggml_sum_rows(ctx, ggml_exp(ctx, ggml_cast(ctx, io.self_mask, GGML_TYPE_F32)));
      ggml_set_output(visible);

      io.graph = ggml_new_graph(ctx);
      ggml_build_forward_expand(io.graph, io.next_tokens);
      // No other node reads the cache write, so it would be missing from the graph if it were not
      // added by itself.
      ggml_build_forward_expand(io.graph, written);
      ggml_build_forward_expand(io.graph, visible);
      // The scheduler must let go of the previous view's allocation before it can take the new
      // graph.
      ggml_backend_sched_reset(sched);
      return ggml_backend_sched_alloc_graph(sched, io.graph);
    };
  }

  transcribe_status decode(std::vector<int32_t> prompt, int32_t n_kv, int32_t max_new, int32_t max_pos,
                           std::vector<uint8_t> active) {
    out.assign(static_cast<size_t>(batch), {});
    // Stays -1 unless the loop reports a count, so tests can tell a failed call from one that ran.
    // `built` is not reset here; tests that decode more than once clear it themselves.
    n_steps = -1;
    truncated.clear();
    return transcribe::decode_batched_greedy(&session, sched, builder(), prompt, static_cast<int32_t>(prompt.size()),
                                             n_kv, max_new, max_pos, kEot, batch, active, out, &n_steps, &truncated);
  }

  std::vector<float> cache_row(int32_t b) {
    std::vector<float> all(static_cast<size_t>(P * batch));
    ggml_backend_tensor_get(cache, all.data(), 0, all.size() * 4);
    // The cache lies sequence after sequence, P values each, so sequence b starts at b * P.
    return {all.begin() + b * P, all.begin() + (b + 1) * P};
  }

  // The scheduler goes before its backend, the buffer before its context.
  ggml_backend_ptr owned_cpu;
  // Members are destroyed in the reverse of their declaration order, and that alone gives the
  // order described above. Moving one of these lines changes what is freed first.
  ggml_backend_sched_ptr owned_sched;
  ggml_context_ptr owned_weights;
  ggml_backend_buffer_ptr owned_weights_buf;
  ggml_backend_t cpu = nullptr;
  ggml_backend_sched_t sched = nullptr;
  ggml_context* weights = nullptr;
  ggml_tensor *table = nullptr, *bias = nullptr, *ramp = nullptr, *cache = nullptr, *visible = nullptr;
  std::vector<std::unique_ptr<ggml_context, decltype(&ggml_free)>> graphs;
  int32_t batch = 0;
  // No view has size -1, so by default no build fails.
  int32_t fail_at = -1;
  std::vector<int32_t> built;
  Session session;
  std::vector<std::vector<int32_t>> out;
  int32_t n_steps = -1;
  std::vector<uint8_t> truncated;
  std::vector<std::string> logs;
};

TEST_F(DecodeTest, SequencesEndOnTheirOwnAndTheViewGrows) {
  // Sequence 0 counts up to end-of-text, 1 chooses end-of-text at once, 2 takes no part.
  make_weights(3, {-1, kEot, -1});
  // The mask must leave exactly positions 0..p visible at the step at p; the
  // abort check before each step sees the previous step's count.
  static std::vector<float> counts;
  static int polls;
  counts.clear();
  polls = 0;
  session.abort_user_data = this;
  session.abort_callback = [](void* user) {
    auto* t = static_cast<DecodeTest*>(user);
    if (polls++ > 0) {  // the first check comes before any step ran
      float v[3];
      ggml_backend_tensor_get(t->visible, v, 0, sizeof v);
      counts.push_back(v[0]);
      // The sequence that takes no part gets the same mask as the running one.
      EXPECT_EQ(v[0], v[2]);
    }
    return false;
  };
  ASSERT_EQ(decode({1, 2}, 4, 100, 64, {1, 1, 0}), TRANSCRIBE_STATUS_OK);
  // The prompt takes positions 0 and 1, and the step at 1 chooses 3. Each choice is fed at the
  // next position, until 14, fed at 13, chooses end-of-text, which is not stored.
  EXPECT_EQ(out[0], (std::vector<int32_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_TRUE(out[1].empty());
  EXPECT_TRUE(out[2].empty());
  EXPECT_EQ(truncated, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(n_steps, 14);  // positions 0..13
  // A view of 4 covers positions 0 to 3. Position 4 needs 8 rows and position 8 needs 16, which
  // last to the end.
  EXPECT_EQ(built, (std::vector<int32_t>{4, 8, 16}));
  ASSERT_FALSE(counts.empty());
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], static_cast<float>(i + 1)) << "step " << i;
  // All three sequences have written rows 0 to 13, even the one that ended at once and the
  // inactive one, because the batch steps as a whole. Row 0 surviving also shows that growing the
  // view keeps the cache.
  for (int32_t b = 0; b < 3; ++b) {
    std::vector<float> row = cache_row(b);
    for (int32_t p = 0; p < 16; ++p) EXPECT_EQ(row[static_cast<size_t>(p)], p < 14 ? p : -1.0f) << b << "/" << p;
  }
}

TEST_F(DecodeTest, NewTokenLimit) {
  struct Case {
    int32_t max_new;
    std::vector<int32_t> tokens;
    int32_t steps;
  } cases[] = {
      {1, {3}, 2},
      {4, {3, 4, 5, 6}, 5},
      {0, {3}, 2},  // the choice after the prompt is always taken
  };
  make_weights(1, {-1});
  for (const auto& c : cases) {
    built.clear();
    ASSERT_EQ(decode({1, 2}, 8, c.max_new, 64, {1}), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(out[0], c.tokens) << c.max_new;
    EXPECT_EQ(n_steps, c.steps) << c.max_new;
    // Stopping at the limit without end-of-text marks the sequence as truncated, even where the
    // limit was 0.
    EXPECT_EQ(truncated, (std::vector<uint8_t>{1})) << c.max_new;
  }
}

TEST_F(DecodeTest, PositionsRunOutAtTheLargestView) {
  make_weights(1, {5});  // never ends
  ASSERT_EQ(decode({1}, 64, 100000, 448, {1}), TRANSCRIBE_STATUS_OK);
  // The view doubles, but 512 would pass the position limit, so the last one is cut to 448. With a
  // prompt of one token each of the 448 steps makes a choice, and the token limit is never
  // reached.
  EXPECT_EQ(built, (std::vector<int32_t>{64, 128, 256, 448}));
  EXPECT_EQ(n_steps, 448);
  EXPECT_EQ(out[0].size(), 448u);
  EXPECT_EQ(truncated, (std::vector<uint8_t>{1}));
}

TEST_F(DecodeTest, InactiveBatchStillFeedsThePrompt) {
  make_weights(2, {-1, -1});
  ASSERT_EQ(decode({1, 2, 3}, 8, 50, 64, {0, 0}), TRANSCRIBE_STATUS_OK);
  // The three prompt steps run and then nothing is left to decode. A sequence that takes no part
  // counts as neither decoded nor truncated.
  EXPECT_EQ(n_steps, 3);
  EXPECT_TRUE(out[0].empty() && out[1].empty());
  EXPECT_EQ(truncated, (std::vector<uint8_t>{0, 0}));
}

// A family's own rules: a prompt per sequence, choices made on the host, and
// a second pass over the same loop that keeps the view it grew to.
TEST_F(DecodeTest, PolicyChoosesAndLaterPassesKeepTheView) {
  struct Policy final : transcribe::StepPolicy {
    std::vector<std::vector<int32_t>> prompts;
    std::vector<int32_t> seen_after_prompt;
    int32_t prompt_token(int32_t b, int32_t i) const override {
      return prompts[static_cast<size_t>(b)][static_cast<size_t>(i)];
    }
    void after_prompt_step(const transcribe::EncDecStepIO&, int32_t i) override { seen_after_prompt.push_back(i); }
    // The graph's arg-max, then three more than the last choice; end-of-text from 9 on.
    void choose(const transcribe::EncDecStepIO& io, bool first, const std::vector<uint8_t>& done,
                const std::vector<std::vector<int32_t>>& tokens, std::vector<int32_t>& choice) override {
      std::vector<int32_t> graph(choice.size());
      ggml_backend_tensor_get(io.next_tokens, graph.data(), 0, graph.size() * sizeof(int32_t));
      for (size_t b = 0; b < done.size(); ++b) {
        // A finished sequence makes no further choice, so its entry is left as it was.
        if (done[b]) continue;
        // On the first choice the token lists are still empty, so `back()` may be used only
        // afterwards. Sequence 0 is fed 4 and gets 5, then 8, then 11, which becomes end-of-text.
        // Sequence 1 gets 7, then 10, which ends it.
        const int32_t t = first ? graph[b] : tokens[b].back() + 3;
        choice[b] = t >= 9 ? kEot : t;
      }
    }
  } policy;
  policy.prompts = {{1, 4}, {2, 6}};
  make_weights(2, {-1, -1});
  transcribe::BatchedStepLoop loop(&session, sched, builder(), 2, 64, kEot);
  // The first view has 2 rows, just enough for the prompt, so feeding the first choice at position
  // 2 forces it to grow to 4.
  ASSERT_TRUE(loop.start(2));
  std::vector<std::vector<int32_t>> tokens(2);
  std::vector<uint8_t> ended;
  ASSERT_EQ(loop.pass(policy, 2, 100, {1, 1}, tokens, ended), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(tokens[0], (std::vector<int32_t>{5, 8}));
  EXPECT_EQ(tokens[1], (std::vector<int32_t>{7}));
  EXPECT_EQ(ended, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(policy.seen_after_prompt, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(built, (std::vector<int32_t>{2, 4}));
  EXPECT_EQ(loop.n_kv(), 4);

  // Only the second sequence takes part now; the view stays at 4 rows.
  tokens.assign(2, {});
  ASSERT_EQ(loop.pass(policy, 2, 100, {0, 1}, tokens, ended), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(tokens[0].empty());
  EXPECT_EQ(tokens[1], (std::vector<int32_t>{7}));
  // The flag is set only for a sequence that reached end-of-text in this pass, so the idle one
  // reads 0 although it ended in the pass before.
  EXPECT_EQ(ended, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(built, (std::vector<int32_t>{2, 4}));
}

TEST_F(DecodeTest, FailuresAndAbort) {
  make_weights(1, {-1});
  // The view asked for first fails, and the status differs from that of a view that fails while
  // growing, checked next.
  fail_at = 8;
  EXPECT_EQ(decode({1}, 8, 50, 64, {1}), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(out[0].empty());

  built.clear();
  logs.clear();
  fail_at = 16;
  EXPECT_EQ(decode({1}, 8, 50, 64, {1}), TRANSCRIBE_STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(built, (std::vector<int32_t>{8, 16}));
  // Positions 0 to 7 fit the view of 8 and give one choice each, 2 to 9. Feeding 9 at position 8
  // needs the larger view, and the tokens chosen so far are still handed back.
  EXPECT_EQ(out[0], (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 9}));  // chosen before the view had to grow
  EXPECT_EQ(n_steps, -1);
  // ggml's own messages reach the sink too; only ours is looked for.
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "batched decode: step graph allocation failed — out of memory. Lower "
                       "transcribe_session_params.n_ctx or the batch size."),
            1);

  fail_at = -1;
  static int polls;
  polls = 0;
  // The check comes before each step, so the fourth poll lets three steps run: two for the prompt
  // and one that feeds 3, which leaves the choices 3 and 4. The truncation flags are not filled in
  // on an abort.
  session.abort_callback = [](void*) { return ++polls == 4; };
  EXPECT_EQ(decode({1, 2}, 8, 50, 64, {1}), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(session.was_aborted);
  EXPECT_EQ(out[0], (std::vector<int32_t>{3, 4}));
  EXPECT_TRUE(truncated.empty());

  session.abort_callback = nullptr;
  // An empty prompt leaves no token to feed at position 0, so the call is refused.
  EXPECT_EQ(decode({}, 8, 50, 64, {1}), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

}  // namespace
