/*
 * Computes a small Whisper network in plain double-precision loops, and places the same weights in
 * ggml tensors, so that tests can hold the real graphs against an independent result. The encoder
 * takes mel frames through two convolutions, the position table and its blocks; its output is then
 * handed to the decoder as the source of cross-attention. Both passes and bind_on_cpu read one
 * weight map by tensor name, so names and layouts must agree among them. Nothing is cached between
 * calls: the decoder works through the whole token sequence each time.
 */
#include "tiny_model.hpp"

#include <cmath>
#include <cstdio>

#include "ggml-alloc.h"
#include "support/block_refs.hpp"

namespace transcribe::whisper::test {
namespace {

using Mat = std::vector<double>;  // row-major [rows][cols]

// A missing name throws from at(), so a misspelt tensor stops the test instead of giving zeros.
const std::vector<float>& get(const WeightMap& w, const std::string& name) { return w.at(name).data; }

constexpr double kEps = 1e-5;  // every layer norm's

using block_ref::gelu;
using block_ref::layer_norm;
using block_ref::linear;

// Queries come from x, keys and values from src; self-attention passes the same matrix for both.
// Head h owns columns h * dh to h * dh + dh - 1, so with D = 8 and H = 2 head 1 reads columns 4 to
// 7. D must divide evenly by H, and a causal call needs Tk to be at least Tq, because it takes its
// key count from the query row.
Mat attention(const Mat& x, int64_t Tq, const Mat& src, int64_t Tk, const WeightMap& w, const std::string& p,
              const TinySpec& s, bool causal) {
    const int64_t D = s.D, H = s.H, dh = D / H;
    const Mat q = linear(x.data(), Tq, D, get(w, p + "q.weight"), &get(w, p + "q.bias"), D);
    // The key projection has no bias in Whisper, hence the null.
    const Mat k = linear(src.data(), Tk, D, get(w, p + "k.weight"), nullptr, D);
    const Mat v = linear(src.data(), Tk, D, get(w, p + "v.weight"), &get(w, p + "v.bias"), D);
    const double scale = 1.0 / std::sqrt(static_cast<double>(dh));
    Mat a(static_cast<size_t>(Tq * D), 0.0);
    for (int64_t h = 0; h < H; ++h)
        for (int64_t i = 0; i < Tq; ++i) {
            // Leaving later keys out of the softmax does the work of a mask: row 0 sees only
            // itself, row 2 sees keys 0 to 2.
            const int64_t n_keys = causal ? i + 1 : Tk;
            std::vector<double> sc(static_cast<size_t>(n_keys));
            double mx = -1e300;
            for (int64_t j = 0; j < n_keys; ++j) {
                double dot = 0;
                for (int64_t e = 0; e < dh; ++e) dot += q[i * D + h * dh + e] * k[j * D + h * dh + e];
                sc[j] = dot * scale;
                mx = std::max(mx, sc[j]);
            }
            double sum = 0;
            // With the maximum subtracted the largest exponent is 0, so exp cannot overflow and
            // the sum is at least 1.
            for (double& v2 : sc) sum += (v2 = std::exp(v2 - mx));
            for (int64_t j = 0; j < n_keys; ++j)
                for (int64_t e = 0; e < dh; ++e) a[i * D + h * dh + e] += sc[j] / sum * v[j * D + h * dh + e];
        }
    return linear(a.data(), Tq, D, get(w, p + "out.weight"), &get(w, p + "out.bias"), D);
}

Mat ffn(const Mat& x, int64_t T, const WeightMap& w, const std::string& p, const TinySpec& s) {
    Mat h = linear(x.data(), T, s.D, get(w, p + "fc1.weight"), &get(w, p + "fc1.bias"), s.F);
    for (double& v : h) v = gelu(v);
    return linear(h.data(), T, s.F, get(w, p + "fc2.weight"), &get(w, p + "fc2.bias"), s.D);
}

// The residual step; y must hold at least as many values as x.
void add_into(Mat& x, const Mat& y) {
    for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

// x [T][Cin] -> [T_out][Cout] with kernel 3, padding 1.
Mat conv(const Mat& x, int64_t T, int64_t Cin, const std::vector<float>& W, const std::vector<float>& b, int64_t Cout,
         int stride, int64_t& T_out) {
    // Padding adds 2 frames and the kernel's reach takes 2 away. Ten frames stay ten at stride 1
    // and become (10 - 1) / 2 + 1 = 5 at stride 2.
    T_out = (T + 2 - 2 - 1) / stride + 1;
    Mat y(static_cast<size_t>(T_out * Cout));
    for (int64_t t = 0; t < T_out; ++t)
        for (int64_t co = 0; co < Cout; ++co) {
            double acc = b[co];
            for (int64_t ci = 0; ci < Cin; ++ci)
                for (int64_t k = 0; k < 3; ++k) {
                    // The kernel is centred on t * stride. Frames outside the input are skipped,
                    // which equals padding with zeros.
                    const int64_t ti = t * stride + k - 1;
                    if (ti >= 0 && ti < T) acc += W[(co * Cin + ci) * 3 + k] * x[ti * Cin + ci];
                }
            // The activation is applied here, so the encoder must not apply it again after a
            // convolution.
            y[t * Cout + co] = gelu(acc);
        }
    return y;
}

}  // namespace

// Encoder and decoder share one width, head count and feed-forward size, so a spec cannot describe
// a model where they differ.
WhisperHParams make_hparams(const TinySpec& s) {
    WhisperHParams hp;
    hp.enc_n_layers = s.n_enc;
    hp.enc_d_model = s.D;
    hp.enc_n_heads = s.H;
    hp.enc_ffn_dim = s.F;
    hp.enc_num_mel_bins = s.M;
    hp.enc_max_source_positions = s.S;
    hp.enc_activation = "gelu";
    hp.dec_n_layers = s.n_dec;
    hp.dec_d_model = s.D;
    hp.dec_n_heads = s.H;
    hp.dec_ffn_dim = s.F;
    hp.dec_max_target_positions = s.T;
    hp.dec_vocab_size = s.V;
    hp.dec_activation = "gelu";
    hp.num_mels = s.M;
    hp.n_fft = s.n_fft;
    hp.win_length = s.n_fft;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    return hp;
}

bool bind_on_cpu(const WeightMap& map, const WhisperHParams& hp, ggml_backend_t cpu, BoundWeights& out) {
    // The last argument turns allocation off: this context holds only tensor headers, with room
    // for 8 more than the map needs.
    ggml_init_params p{(map.size() + 8) * ggml_tensor_overhead(), nullptr, true};
    out.ctx.reset(ggml_init(p));
    for (const auto& [name, wt] : map) {
        ggml_tensor* t = ggml_new_tensor(out.ctx.get(), GGML_TYPE_F32, static_cast<int>(wt.ne.size()), wt.ne.data());
        ggml_set_name(t, name.c_str());
    }
    // This allocates for the tensors the context has now, so all of them must be created first,
    // and none can take data before it.
    out.buffer.reset(ggml_backend_alloc_ctx_tensors(out.ctx.get(), cpu));
    for (const auto& [name, wt] : map) {
        ggml_backend_tensor_set(ggml_get_tensor(out.ctx.get(), name.c_str()), wt.data.data(), 0, wt.data.size() * sizeof(float));
    }
    return bind_weights(out.ctx.get(), hp, out.w) == TRANSCRIBE_STATUS_OK;
}

// The same seed gives the same frames, so the reference and the graph under test can be fed alike.
std::vector<float> test_mel(const TinySpec& s, int32_t n_frames, uint32_t seed) {
    Lcg rng{seed};
    std::vector<float> mel(static_cast<size_t>(n_frames) * s.M);
    for (float& v : mel) v = static_cast<float>(rng.next());
    return mel;
}

std::vector<double> ref_encoder(const WeightMap& w, const TinySpec& s, const std::vector<float>& mel, int32_t n_frames) {
    Mat x(mel.begin(), mel.end());
    int64_t T1 = 0, T2 = 0;
    Mat c1 = conv(x, n_frames, s.M, get(w, "enc.conv.0.weight"), get(w, "enc.conv.0.bias"), s.D, 1, T1);
    // Stride 2 halves the time axis, rounding up; T2 is the length from here on and must not
    // exceed the rows of the position table.
    Mat h = conv(c1, T1, s.D, get(w, "enc.conv.1.weight"), get(w, "enc.conv.1.bias"), s.D, 2, T2);
    const auto& pos = get(w, "enc.pos_emb.weight");
    for (int64_t i = 0; i < T2 * s.D; ++i) h[i] += pos[i];
    for (int l = 0; l < s.n_enc; ++l) {
        const std::string p = layer_name("enc.blocks.%d.", l);
        // Normalisation comes before each sublayer: n is a normalised copy, while h carries the
        // unnormalised sum forward.
        Mat n = layer_norm(h.data(), T2, get(w, p + "norm_attn.weight"), get(w, p + "norm_attn.bias"), kEps);
        add_into(h, attention(n, T2, n, T2, w, p + "attn.", s, false));
        n = layer_norm(h.data(), T2, get(w, p + "norm_ffn.weight"), get(w, p + "norm_ffn.bias"), kEps);
        add_into(h, ffn(n, T2, w, p + "ffn.", s));
    }
    return layer_norm(h.data(), T2, get(w, "enc.final_norm.weight"), get(w, "enc.final_norm.bias"), kEps);
}

std::vector<double> ref_decoder(const WeightMap& w, const TinySpec& s, const std::vector<double>& enc, int32_t T_enc,
                                const std::vector<int32_t>& tokens, bool log_softmax) {
    const int64_t T = static_cast<int64_t>(tokens.size()), D = s.D;
    const auto& tok = get(w, "dec.token_embd.weight");
    const auto& pos = get(w, "dec.pos_emb.weight");
    Mat h(static_cast<size_t>(T * D));
    // Positions count from 0 and index the table directly, as token ids do, so the sequence must
    // fit the position table and each id must lie in the vocabulary.
    for (int64_t t = 0; t < T; ++t)
        for (int64_t d = 0; d < D; ++d) h[t * D + d] = tok[tokens[t] * D + d] + pos[t * D + d];
    for (int l = 0; l < s.n_dec; ++l) {
        const std::string p = layer_name("dec.blocks.%d.", l);
        Mat n = layer_norm(h.data(), T, get(w, p + "norm_self.weight"), get(w, p + "norm_self.bias"), kEps);
        add_into(h, attention(n, T, n, T, w, p + "self_attn.", s, true));
        n = layer_norm(h.data(), T, get(w, p + "norm_cross.weight"), get(w, p + "norm_cross.bias"), kEps);
        // Not causal: every token sees all T_enc encoder frames. These come in already normalised
        // by the encoder's final norm.
        add_into(h, attention(n, T, enc, T_enc, w, p + "cross_attn.", s, false));
        n = layer_norm(h.data(), T, get(w, p + "norm_ffn.weight"), get(w, p + "norm_ffn.bias"), kEps);
        add_into(h, ffn(n, T, w, p + "ffn.", s));
    }
    h = layer_norm(h.data(), T, get(w, "dec.final_norm.weight"), get(w, "dec.final_norm.bias"), kEps);
    // The token embedding doubles as the output projection, without a bias.
    Mat logits = linear(h.data(), T, D, tok, nullptr, s.V);
    if (log_softmax) {
        for (int64_t t = 0; t < T; ++t) {
            double mx = -1e300, sum = 0;
            for (int64_t v = 0; v < s.V; ++v) mx = std::max(mx, logits[t * s.V + v]);
            for (int64_t v = 0; v < s.V; ++v) sum += std::exp(logits[t * s.V + v] - mx);
            // Subtracts the log of the summed exponentials, again taken relative to the maximum.
            // Two logits of 2 give mx = 2 and sum = 2, so each becomes 2 - (2 + 0.693) = -0.693.
            for (int64_t v = 0; v < s.V; ++v) logits[t * s.V + v] -= mx + std::log(sum);
        }
    }
    return logits;
}

}  // namespace transcribe::whisper::test
