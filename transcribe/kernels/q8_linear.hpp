#pragma once
// A Q8_0 weight's product in integers (q8_gemm.hpp) as a graph node, its tiles
// shared out over the node's threads as blas_linear's are.

#include <ggml.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace transcribe::graph {

// w [K, N] (Q8_0, 2-D, in host memory) · x [K, T, ...] (+ b [N]) -> [N, T, ...] F32.
ggml_tensor* q8_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

struct Q8Pack;

// Q8_0 weights packed for q8_linear once, a group of rows at a time as the
// products first reach them, instead of a tile at a time on every call. A model
// keeps one beside the context of its weights; the packed forms go with it. A
// weight's `extra` points at its place here, so nothing is looked up by address.
// Only the groups a product reads are ever written, so a weight that no product
// of ours reads costs no memory. Where the weights lie in a mapping of the file,
// a weight packed whole gives its mapped pages back to the system, so that the
// packed form takes their place in memory rather than adding to it: a read of
// the weight after that (ggml's kernels at one row) takes them in again.
class Q8Packs {
public:
    Q8Packs();
    ~Q8Packs();
    Q8Packs(const Q8Packs&) = delete;
    Q8Packs& operator=(const Q8Packs&) = delete;

    // Every Q8_0 2-D weight of `weights` in host memory that nothing else has marked;
    // `mapped`: their data lies in a mapping of the model's file.
    void attach_all(ggml_context* weights, bool mapped);
    // w alone, under the same conditions; whether it was attached.
    bool attach(ggml_tensor* w, bool mapped);

private:
    struct Free {
        void operator()(uint8_t* p) const;
    };
    static bool fits(const ggml_tensor* w);
    void place(ggml_tensor* w, uint8_t* bytes, bool mapped);

    std::vector<std::unique_ptr<uint8_t, Free>> arenas_;
    std::vector<std::unique_ptr<Q8Pack>> packs_;
};

// Whether w is attached to a Q8Packs, so that its products pack it no more.
bool q8_packed_once(const ggml_tensor* w);

}  // namespace transcribe::graph
