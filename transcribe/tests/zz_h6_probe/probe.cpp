/*
 * Finds out which metadata keys and tensors the loader insists on, for each model family. It
 * writes a complete file per family, then removes one entry at a time into a second file and tries
 * to load that. The report goes to standard output, with tensors grouped by name pattern.
 */
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "support/family_files.hpp"
#include "transcribe.h"

using namespace transcribe::test;

static void quiet(int32_t, const char*, void*) {}

static bool loads(const std::string& path) {
  transcribe_model* m = nullptr;
  transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &m);
  if (m) transcribe_model_free(m);
  return st == TRANSCRIBE_STATUS_OK;
}

// Copy of src without tensor `skip_t` or key `skip_k`.
static bool write_without(const std::string& src, const std::string& dst, const std::string& skip_t, const std::string& skip_k) {
  ggml_context* data = nullptr;
  // Allocation stays on, so the tensors' data is read into the data context and can be written out
  // again.
  gguf_init_params p{false, &data};
  gguf_context* in = gguf_init_from_file(src.c_str(), p);
  if (!in) return false;
  gguf_context* out = gguf_init_empty();
  for (int64_t i = 0; i < gguf_get_n_kv(in); ++i) {
    std::string k = gguf_get_key(in, i);
    if (k == skip_k) continue;
    // copy one kv: use set_kv on a single-entry temp is not available; copy all then remove
  }
  // Copies the whole set of keys, then drops the unwanted one.
  gguf_set_kv(out, in);
  if (!skip_k.empty()) gguf_remove_key(out, skip_k.c_str());
  for (int64_t i = 0; i < gguf_get_n_tensors(in); ++i) {
    std::string n = gguf_get_tensor_name(in, i);
    if (n == skip_t) continue;
    // Only a reference to the tensor's data is kept, so the data context must live until the file
    // is written.
    gguf_add_tensor(out, ggml_get_tensor(data, n.c_str()));
  }
  bool ok = gguf_write_to_file(out, dst.c_str(), false);
  gguf_free(out);
  gguf_free(in);
  ggml_free(data);
  return ok;
}

static std::string pattern(const std::string& n) {
  static const std::regex digits("(^|\\.)([0-9]+)(\\.|$)");
  std::string s = n, prev;
  // Neighbouring numbers share a dot, and one pass consumes it: a.1.2.b becomes a.{i}.2.b, then
  // a.{i}.{i}.b. The loop ends once a pass changes nothing.
  while (s != prev) { prev = s; s = std::regex_replace(s, digits, "$1{i}$3"); }
  return s;
}

int main() {
  // Failed loads are expected here, and their log lines would drown the report.
  transcribe_log_set(quiet, nullptr);
  transcribe_init_backends(YORL_BIN_DIR);
  for (const FamilyFile& f : family_files()) {
    const std::string base = std::string("/tmp/h6probe/") + f.arch + ".gguf";
    const std::string tmp = std::string("/tmp/h6probe/") + f.arch + ".cut.gguf";
    if (!f.write(base, {})) { std::printf("## %s: write failed\n", f.arch); continue; }
    if (!loads(base)) { std::printf("## %s: base does not load\n", f.arch); continue; }
    gguf_init_params p{true, nullptr};
    gguf_context* g = gguf_init_from_file(base.c_str(), p);
    std::printf("## %s\n", f.arch);
    std::printf("keys:");
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
      std::string k = gguf_get_key(g, i);
      bool req = false;
      // The architecture key is not tried, so it is printed without a mark.
      if (k != "general.architecture") { write_without(base, tmp, "", k); req = !loads(tmp); }
      std::printf(" %s%s", k.c_str(), req ? "!" : "");
    }
    std::printf("\n");
    std::map<std::string, std::pair<int, int>> pats;  // pattern -> (count, required count)
    std::vector<std::string> order;
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
      std::string n = gguf_get_tensor_name(g, i);
      write_without(base, tmp, n, "");
      bool req = !loads(tmp);
      auto pt = pattern(n);
      // The map sorts its patterns, so order remembers the file's own sequence for printing.
      if (!pats.count(pt)) order.push_back(pt);
      pats[pt].first++;
      if (req) pats[pt].second++;
    }
    // Prints required over total: 2/3 means that loading failed without two of the three tensors.
    for (auto& pt : order) std::printf("T %s %d/%d\n", pt.c_str(), pats[pt].second, pats[pt].first);
    gguf_free(g);
    std::fflush(stdout);
  }
}
