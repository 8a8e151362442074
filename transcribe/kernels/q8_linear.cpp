#include "kernels/q8_linear.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/backend.hpp"
#include "kernels/blas_product.hpp"
#include "kernels/product_tiles.hpp"
#include "kernels/q8_gemm.hpp"
#include "kernels/q8_groups.hpp"

namespace transcribe::graph {

void Q8Packs::Free::operator()(uint8_t* p) const { std::free(p); }

// A weight's packed groups, each written once by the first product to reach it.
struct Q8Pack {
    const ggml_tensor* weight;
    size_t group_bytes;
    uint8_t* bytes;  // in an arena of the Q8Packs, left uninitialised: pages come as groups are written
    std::unique_ptr<std::atomic<uint8_t>[]> state;  // per group: kEmpty, kPacking or kPacked
    std::atomic<int64_t> left;                      // groups not yet packed
    bool mapped;
};

namespace {

constexpr uint8_t kEmpty = 0, kPacking = 1, kPacked = 2;

// n bytes on 2 MiB pages where the system gives them: a fault for every 2 MiB
// the products first write rather than every 4 KiB, and fewer TLB walks as
// they read.
uint8_t* large_pages(size_t n) {
    constexpr size_t kLarge = size_t{2} << 20;
    const size_t rounded = (n + kLarge - 1) / kLarge * kLarge;
    void* p = std::aligned_alloc(kLarge, rounded);
#if defined(MADV_HUGEPAGE)
    if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return static_cast<uint8_t*>(p);
}

#if defined(__linux__)
// Whether no page of [first, last) has been copied on write: each is absent or
// the file's own (pagemap's bit 63 present, 62 swapped, 61 a file's page).
bool only_file_pages(uintptr_t first, uintptr_t last, uintptr_t page) {
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<uint64_t> entries(512);
    bool only = true;
    for (uintptr_t p = first; only && p < last;) {
        const size_t n = std::min<size_t>(entries.size(), (last - p) / page);
        const auto bytes = static_cast<ssize_t>(n * sizeof(uint64_t));
        if (pread(fd, entries.data(), static_cast<size_t>(bytes), static_cast<off_t>(p / page * sizeof(uint64_t))) !=
            bytes)
            only = false;
        for (size_t i = 0; only && i < n; ++i) {
            const uint64_t e = entries[i];
            only = (e >> 62 & 1) == 0 && ((e >> 63 & 1) == 0 || (e >> 61 & 1) == 1);
        }
        p += n * page;
    }
    close(fd);
    return only;
}
#endif

// The whole pages of a mapped weight back to the system: reclaimed, which
// keeps the bytes of a page written since the mapping (copied on write) and
// takes the file's pages out of the page cache too, so that reads of the
// neighbouring weights do not map them back; then, where no page was written,
// those that reclaim left (another process maps them too) dropped from the
// mapping. A read of the weight takes them in again.
void release_pages(const ggml_tensor* w) {
#if defined(__linux__) && defined(MADV_PAGEOUT)
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(w->data), end = begin + ggml_nbytes(w);
    const uintptr_t first = (begin + page - 1) / page * page, last = end / page * page;
    if (last <= first) return;
    madvise(reinterpret_cast<void*>(first), last - first, MADV_PAGEOUT);
    if (only_file_pages(first, last, page)) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
    (void)w;
#endif
}

Q8Pack* pack_of(const ggml_tensor* w) {
    if (w->extra == nullptr || q8_grouped(w)) return nullptr;
    auto* pack = static_cast<Q8Pack*>(w->extra);
    return pack->weight == w ? pack : nullptr;
}

// The packed tile of features [n0, n0 + cols): from the weight's pack, the
// groups not yet in it packed there; in `local` where the weight has none, or
// where another thread is packing one of the groups now.
const uint8_t* packed_tile_of(const ggml_tensor* w, int64_t n0, int64_t cols, std::vector<uint8_t>& local) {
    const int64_t K = w->ne[0];
    const auto* data = static_cast<const uint8_t*>(w->data);
    Q8Pack* pack = pack_of(w);
    if (pack != nullptr && n0 % kQ8PackRows == 0) {
        const int64_t g0 = n0 / kQ8PackRows, g1 = (n0 + cols + kQ8PackRows - 1) / kQ8PackRows;
        bool whole = true;
        for (int64_t g = g0; g < g1; ++g) {
            uint8_t s = pack->state[g].load(std::memory_order_acquire);
            if (s == kPacked) continue;
            if (s == kEmpty && pack->state[g].compare_exchange_strong(s, kPacking, std::memory_order_acquire)) {
                const int64_t rows = std::min(kQ8PackRows, w->ne[1] - g * kQ8PackRows);
                q8_pack_rows(data, w->nb[1], K, g * kQ8PackRows, rows, pack->bytes + g * pack->group_bytes);
                pack->state[g].store(kPacked, std::memory_order_release);
                if (pack->left.fetch_sub(1, std::memory_order_acq_rel) == 1 && pack->mapped) release_pages(w);
                continue;
            }
            whole = false;
        }
        if (whole) return pack->bytes + g0 * pack->group_bytes;
    }
    local.resize(q8_packed_bytes(K, cols));
    q8_pack_rows(data, w->nb[1], K, n0, cols, local.data());
    return local.data();
}

// blas_linear_op for a Q8_0 weight in integers (q8_gemm.hpp): the same tiles,
// a thread taking each of its tiles of features packed once (from the weight's
// pack, else packing it) and quantising each range of rows of x once.
void q8_linear_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    const int64_t K = w->ne[0], N = w->ne[1], T = x->ne[1], B2 = x->ne[2];
    if (N == 0 || T == 0) return;
    // Where every tile is a range of features of its own, taking tiles in turn packs no range twice.
    const bool one_range_a_tile = tiles_of(T, N, B2 * x->ne[3]).row_tiles * B2 * x->ne[3] == 1;
    const Tiles tiles = one_range_a_tile ? taken_tiles_of(T, N, 1) : tiles_of(T, N, B2 * x->ne[3]);
    const auto [u0, u1] = one_range_a_tile ? Share{0, tiles.count()} : share_of(tiles.count(), ith, nth);
    TileQueue queue(dst);
    thread_local std::vector<uint8_t> local;
    thread_local Q8Rows xq;
    const uint8_t* packed = nullptr;
    int64_t packed_tile = -1, quantised = -1;  // the tile of features now in `packed`, the rows in `xq`
    for (int64_t u = one_range_a_tile ? queue.take() : u0; u < u1; u = one_range_a_tile ? queue.take() : u + 1) {
        const int64_t ct = u / (tiles.row_tiles * tiles.batches);
        const int64_t batch = u / tiles.row_tiles % tiles.batches, rt = u % tiles.row_tiles;
        const int64_t n0 = ct * tiles.cols, cols = std::min(tiles.cols, N - n0);
        const int64_t t0 = rt * tiles.rows, rows = std::min(tiles.rows, T - t0);
        const int64_t i2 = batch % B2, i3 = batch / B2;
        if (packed_tile != ct) {
            packed = packed_tile_of(w, n0, cols, local);
            packed_tile = ct;
        }
        const float* xs = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + t0 * x->nb[1] +
                                                         i2 * x->nb[2] + i3 * x->nb[3]);
        if (quantised != u % (tiles.row_tiles * tiles.batches)) {
            q8_quantise_rows(xs, x->nb[1] / sizeof(float), K, rows, xq);
            quantised = u % (tiles.row_tiles * tiles.batches);
        }
        float* ds = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t0 * dst->nb[1] + i2 * dst->nb[2] +
                                             i3 * dst->nb[3]) +
                    n0;
        q8_gemm_tile(packed, K, cols, xq, rows, ds, N);
        add_bias(ds, rows, cols, N, b, n0);
    }
    if (one_range_a_tile) queue.leave(nth);
}

}  // namespace

ggml_tensor* q8_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return product_node(ctx, w, b, x, q8_linear_op);
}

bool q8_packed_once(const ggml_tensor* w) { return pack_of(w) != nullptr; }

Q8Packs::Q8Packs() = default;

// The weights go with the model too, so their `extra` is left as it is.
Q8Packs::~Q8Packs() = default;

bool Q8Packs::fits(const ggml_tensor* w) {
    return w->type == GGML_TYPE_Q8_0 && w->extra == nullptr && w->view_src == nullptr && w->data != nullptr &&
           w->ne[2] == 1 && w->ne[3] == 1 && in_host_memory(w);
}

namespace {
int64_t groups_of(const ggml_tensor* w) { return (w->ne[1] + kQ8PackRows - 1) / kQ8PackRows; }
size_t pack_bytes(const ggml_tensor* w) { return static_cast<size_t>(groups_of(w)) * q8_packed_bytes(w->ne[0], kQ8PackRows); }
}  // namespace

// One arena for all, so that each weight's last large page is not one of its own.
void Q8Packs::attach_all(ggml_context* weights, bool mapped) {
    std::vector<ggml_tensor*> ws;
    size_t total = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
        if (!fits(t)) continue;
        ws.push_back(t);
        total += pack_bytes(t);
    }
    if (ws.empty()) return;
    uint8_t* arena = large_pages(total);
    if (arena == nullptr) return;
    arenas_.emplace_back(arena);
    for (ggml_tensor* t : ws) {
        place(t, arena, mapped);
        arena += pack_bytes(t);
    }
}

bool Q8Packs::attach(ggml_tensor* w, bool mapped) {
    if (!fits(w)) return false;
    uint8_t* arena = large_pages(pack_bytes(w));
    if (arena == nullptr) return false;
    arenas_.emplace_back(arena);
    place(w, arena, mapped);
    return true;
}

void Q8Packs::place(ggml_tensor* w, uint8_t* bytes, bool mapped) {
    const int64_t groups = groups_of(w);
    auto pack = std::make_unique<Q8Pack>();
    pack->weight = w;
    pack->group_bytes = q8_packed_bytes(w->ne[0], kQ8PackRows);
    pack->bytes = bytes;
    pack->state = std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(groups));
    pack->left.store(groups, std::memory_order_relaxed);
    pack->mapped = mapped;
    w->extra = pack.get();
    packs_.push_back(std::move(pack));
}

namespace {
[[maybe_unused]] const bool counted = backend::set_custom_work(q8_linear_op, product_work);
}  // namespace

}  // namespace transcribe::graph
