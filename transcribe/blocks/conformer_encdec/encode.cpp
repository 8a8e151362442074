// Features and the encoder pass of one utterance.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "blocks/conformer_encdec/model.hpp"
#include "blocks/conformer_encoder.hpp"
#include "blocks/dump.hpp"
#include "blocks/fastconformer/encoder.hpp"
#include "blocks/graph.hpp"
#include "core/log.hpp"

namespace transcribe::conformer_encdec {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
// Each encode_features call resets the session's graph context to this size, 8 MiB (8 << 20
// bytes); a failed reset is reported as out of memory.
constexpr size_t kEncoderCtxBytes = 8u << 20;

// The match is case-sensitive and finds `part` anywhere in the name, so "Vulkan0" counts as
// Vulkan; a null name matches nothing.
bool contains(const char* name, const char* part) { return name != nullptr && std::strstr(name, part) != nullptr; }

// The middle block a family dumps; the last one is dumped as well.
int32_t mid_block(const EncDecModel& m) { return m.encoder.n_layers / 2 + m.family->mid_block_offset; }

// Combines three sources: geometry from the model, wording and node names from the family, and
// precision and flash choice from the session.
conformer::EncoderOptions encoder_options(const EncDecSession& s, const EncDecModel& m) {
  const Family& f = *m.family;
  const char* device = m.backend_name.c_str();
  conformer::EncoderOptions o;
  o.who = f.who;
  o.num_mels = m.encoder.num_mels;
  o.subsampling_factor = m.encoder.subsampling_factor;
  o.n_heads = m.encoder.n_heads;
  o.conv_kernel = m.encoder.conv_kernel;
  o.flash_kv_type = encoder_precision(s.kv_type);
  o.use_flash = s.encoder_flash;
  const bool dw_default = f.dw_direct_everywhere || contains(device, "Vulkan") || contains(device, "CUDA");
  // The family and device only supply the default; the two environment variables are consulted on
  // top of it.
  const bool dw = env::flag_or_default("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", dw_default);
  o.flags[0] = env::use_direct_pw_conv(device);
  o.flags[1] = dw;
  // The subsampling flag can only be set when the blocks' flag is, so turning `dw` off turns both
  // off.
  o.flags[2] = f.front_dw_follows && dw;
  o.flags[3] = 0;
  // Products in integers or through sgemm where the weights are in host memory
  // (linear_through asks), as Parakeet's encoder takes them.
  o.blas_products = true;
  o.xscaling = m.encoder.xscaling;
  // With 24 layers and the default offset of -1 this is block 24 / 2 - 1 = 11. dump_stages calls
  // the same function, so the dump's label and the captured block agree.
  o.mid_index = mid_block(m);
  // Without a projection the state before and after it is the same, so both names are the out
  // node's.
  o.native_name = m.proj_w != nullptr ? f.native_node : f.out_node;
  o.out_name = f.out_node;
  return o;
}

// Blocks are appended in model order, and that order is the index dump_stages uses for the last
// one.
conformer::EncoderWeights encoder_weights(const EncDecModel& m) {
  conformer::EncoderWeights w;
  w.pre = fastconformer::pre_encode_weights(m.encoder_weights);
  for (const auto& b : m.encoder_weights.blocks) w.blocks.push_back(fastconformer::layer_weights(b, m.encoder));
  w.proj_w = m.proj_w;
  w.proj_b = m.proj_b;
  return w;
}

// `stage` is itself the printf format: one with "%d" gets the index, while one without ignores the
// extra argument. Index 11 gives the tensor name "enc.block.11.out". A null tensor is skipped.
void dump_block(const ggml_tensor* t, size_t i, const char* stage) {
  if (t == nullptr) return;
  const std::string name = "enc.block." + std::to_string(i) + ".out";
  char label[64];
  std::snprintf(label, sizeof label, stage, static_cast<int>(i));
  debug::dump_tensor(name.c_str(), t, label);
}

// Blocks are dumped by index, not by node name: the last block's node is
// also the state that enters the projection and carries that name.
void dump_stages(const conformer::EncoderGraph& g, const EncDecModel& m) {
  debug::dump_tensor("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
  const Family& f = *m.family;
  dump_block(g.block0_out, 0, f.block_stages[0]);
  dump_block(g.block_mid_out, static_cast<size_t>(mid_block(m)), f.block_stages[1]);
  dump_block(g.block_last_out, m.encoder_weights.blocks.size() - 1, f.block_stages[2]);
  // When the graph has no separate state before the projection, both pointers are equal and only
  // the out dump is written.
  if (g.native != g.out) debug::dump_tensor(f.native_node, g.native, f.native_dump);
  debug::dump_tensor(f.out_node, g.out, f.out_dump);
}

}  // namespace

// `T` and encoder_out are set only on success. encoder_out points into the session's graph
// context, so it is good until the next graph replaces that context; encoder_host is the copy that
// outlasts it.
transcribe_status encode_features(EncDecSession& s, const EncDecModel& m, const std::vector<float>& mel,
                                  int32_t n_frames, int32_t batch_index, int32_t& T) {
  const char* who = m.family->who;
  const bool batch = batch_index >= 0;
  // Cleared before the context it points into is reset, so every early return below leaves null
  // and not a stale tensor.
  s.encoder_out = nullptr;
  if (!encdec::reset_graph_ctx(s.graph, kEncoderCtxBytes)) {
    say(kErr, *m.family, batch ? m.family->say->encode_ctx : m.family->say->encoder_ctx);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  const conformer::EncoderGraph g =
      conformer::build_encoder(s.graph, encoder_weights(m), n_frames, encoder_options(s, m));
  if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The scheduler is created on first use, so this has to come before the reset and allocation
  // that use it.
  if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_STATUS_OK) return st;
  // Releases the previous graph's allocations; a scheduler must be reset before it is given a
  // different graph.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    log_printf(kErr, batch ? "%s encode_one_to_host: encoder graph allocation failed — out of memory."
                           : "%s run: encoder graph allocation failed — out of memory.",
               who);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  // Input tensors have backend memory only after the allocation above. The copy takes its size
  // from the tensor, so `mel` must hold at least as many values as the graph built for `n_frames`
  // expects.
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
  if (!batch) debug::dump_tensor("enc.mel.in", g.mel_in, m.family->mel_stage);
  if (g.pos_emb_in != nullptr) {
    const auto d = static_cast<int32_t>(g.pos_emb_in->ne[0]), P = static_cast<int32_t>(g.pos_emb_in->ne[1]);
    // ne[0] is the embedding width and ne[1] the number of positions. The last argument is the
    // middle row: for P = 199 it is 200 / 2 - 1 = 99, the centre of rows 0 to 198.
    fastconformer::fill_positions(s.pos_table, s.inv_freq, d, P, (P + 1) / 2 - 1);
    ggml_backend_tensor_set(g.pos_emb_in, s.pos_table.data(), 0, ggml_nbytes(g.pos_emb_in));
    if (!batch) debug::dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
  }
  const int64_t t0 = ggml_time_us();
  if (const ggml_status r = backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice); r != GGML_STATUS_SUCCESS) {
    // In a batch the failure is passed on through the status alone, without a line here.
    if (!batch) say(kErr, *m.family, m.family->say->encoder_compute, static_cast<int>(r));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Adds to the running total, and only for a pass that succeeded; building, allocation and input
  // copies are not counted.
  s.encode_us += ggml_time_us() - t0;
  if (!batch) dump_stages(g, m);
  // ne[0] is the state's width and ne[1] the number of encoder frames.
  const int64_t H = g.out->ne[0], n = g.out->ne[1];
  if (H < 1 || n < 1) {
    log_printf(kErr, "%s run: encoder output has degenerate shape [%d, %d]", who, static_cast<int>(H),
               static_cast<int>(n));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s.encoder_out = g.out;
  // Frames lie one after another, so frame t starts at t * H; a width of 1024 and 125 frames give
  // 128000 floats.
  s.encoder_host.resize(static_cast<size_t>(H * n));
  ggml_backend_tensor_get(g.out, s.encoder_host.data(), 0, s.encoder_host.size() * sizeof(float));
  T = static_cast<int32_t>(n);
  return TRANSCRIBE_STATUS_OK;
}

int32_t keep_valid_frames(const MelFrontend& fe, std::vector<float>& mel, int32_t n_mels, int32_t n_frames,
                          int32_t n_samples) {
  const int32_t hop = fe.config().hop_length;
  // Zero padding leaves a last frame past the samples, which the normalisation skipped and the
  // published front end marks as padding; with reflect padding every frame was normalised and is kept.
  if (hop < 1 || n_mels < 1 || fe.config().pad_mode != "constant") return n_frames;
  // The lower bound keeps one frame of a very short clip: 100 samples at hop 160 give 0, raised to
  // 1. Writing it as min(n_frames, 1) keeps it from exceeding the upper bound when there are no
  // frames. At hop 160, 16000 samples and 101 frames keep 100.
  const int32_t keep = std::clamp(n_samples / hop, std::min(n_frames, 1), n_frames);
  if (keep >= n_frames) return n_frames;
  // Closes the gaps in place. Each row moves towards the front, so going upwards never overwrites
  // a row still to be moved: from 101 to 100 frames, row 2 moves from offset 202 to 200.
  for (int32_t r = 0; r < n_mels; ++r) {
    const auto from = mel.begin() + static_cast<std::ptrdiff_t>(r) * n_frames;
    std::copy(from, from + keep, mel.begin() + static_cast<std::ptrdiff_t>(r) * keep);
  }
  // Shrinking has to wait until the rows have moved, since it cuts off the end where the last rows
  // were.
  mel.resize(static_cast<size_t>(n_mels) * keep);
  return keep;
}

transcribe_status encode(EncDecSession& s, const EncDecModel& m, const float* pcm, int32_t n_samples,
                         int32_t batch_index, int32_t& T) {
  const char* who = m.family->who;
  if (!m.frontend) {
    say(kErr, *m.family, m.family->say->no_frontend);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  int32_t n_mels = 0, n_frames = 0;
  const int64_t t0 = ggml_time_us();
  if (transcribe_status st = m.frontend->compute(pcm, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames, 0);
      st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "%s run: MelFrontend::compute failed (%s)", who, transcribe_status_string(st));
    return st;
  }
  s.mel_us += ggml_time_us() - t0;
  // Taken from the full sample count, before any frame is dropped, and set even if the length
  // check below refuses the input.
  s.audio_ms = audio_ms(m, n_samples);
  // The trimmed count must replace `n_frames` before the length check and the encoder pass,
  // because the rows in s.mel are now that long.
  n_frames = keep_valid_frames(*m.frontend, s.mel, n_mels, n_frames, n_samples);
  const int32_t limit = m.encoder.pos_emb_max_len;
  const int32_t frames = encoder_frames(n_frames, m.encoder.subsampling_factor);
  // A limit of zero or less switches the check off. With a factor of 8, 1001 mel frames make (1000
  // >> 3) + 1 = 126 encoder frames, and those are what is compared. Refusing here avoids building
  // a graph for input that is too long.
  if (limit > 0 && frames > limit) {
    log_printf(kErr,
               "%s run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
               "transcribe_capabilities.max_audio_ms.",
               who, frames, limit, static_cast<double>(m.capabilities.max_audio_ms) / 1000.0);
    return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
  }
  return encode_features(s, m, s.mel, n_frames, batch_index, T);
}

}  // namespace transcribe::conformer_encdec
