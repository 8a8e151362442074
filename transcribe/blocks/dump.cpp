/*
 * Writes tensors and host arrays to disk as raw float data plus a JSON description, for as long as
 * one process-wide State says dumps are on. init_dump_dir settles that state once; until then
 * every dump call returns without effect. Both dump entry points check their arguments, log a
 * refusal instead of failing the caller, and end in write_files. File names come from
 * make_dump_name, which puts the innermost pushed stage before the name, so the stage in force at
 * the time of the dump decides where the data goes.
 */
#include "blocks/dump.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <new>

#include "ggml-backend.h"

namespace transcribe::debug {
namespace {

// One diagnostic run at a time: no lock, as the stage stack is shared anyway.
struct State {
  // Set by the first init_dump_dir even when the variable is absent, so "looked and found nothing"
  // is remembered as well.
  bool initialized = false;
  bool enabled = false;
  std::string directory;
  // Used as a stack: push_stage adds at the back and only the back element goes into a file name.
  std::vector<std::string> stages;
};

State& state() {
  static State* s = new State;  // never freed: dumps may run during static teardown
  return *s;
}

bool active() { return state().initialized && state().enabled; }

// For log arguments: passing a null pointer to %s is undefined, and some messages are logged
// before the name has been checked.
const char* shown(const char* name) { return name != nullptr ? name : "(null)"; }

// A name becomes part of a file name and is printed into the JSON, so path separators and control
// characters are refused, as are null and empty names.
bool safe_name(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  // Read as unsigned char because plain char may be signed: a UTF-8 byte such as 0xC3 would then
  // be negative and fall under the 0x20 test.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p)
    if (*p == '/' || *p == '\\' || *p < 0x20) return false;
  return true;
}

struct Stats {
  double min, max, mean;
};

// Needs n >= 1, which both callers ensure, as the mean divides by n. A NaN fails both comparisons
// and so leaves min and max alone, but it does turn the sum and the mean into NaN; with nothing
// but NaN the infinities remain. write_json_number prints such values as null.
Stats stats(const float* v, size_t n) {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (v[i] < lo) lo = v[i];
    if (v[i] > hi) hi = v[i];
    sum += v[i];
  }
  return {lo, hi, sum / static_cast<double>(n)};
}

// Writes the two files; `op` names the operation in messages.
void write_files(const char* op, const char* name, const std::string& base, const float* data, size_t n,
                 const std::vector<int64_t>& shape, const std::string& json_name, const char* stage) {
  const std::string dir = state().directory;
  const std::string f32_path = dir + "/" + base + ".f32";
  const std::string json_path = dir + "/" + base + ".json";
  {
    std::ofstream out(f32_path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
      log("%s(\"%s\"): cannot open %s for write", op, shown(name), f32_path.c_str());
      return;
    }
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * sizeof(float)));
    // Closed before the check, since buffered data may fail only when it is flushed. A failure
    // returns here, so this call writes no description for data that did not reach the disk.
    out.close();
    if (!out) {
      log("%s(\"%s\"): write failed for %s", op, shown(name), f32_path.c_str());
      return;
    }
  }
  std::ofstream js(json_path, std::ios::trunc);
  if (!js.is_open()) {
    log("%s(\"%s\"): cannot open %s for write", op, shown(name), json_path.c_str());
    return;
  }
  js.precision(9);
  const Stats s = stats(data, n);
  js << "{\n";
  js << "  \"name\": \"" << json_name << "\",\n";
  if (stage != nullptr && *stage != '\0') js << "  \"stage\": \"" << stage << "\",\n";
  js << "  \"shape\": [";
  for (size_t i = 0; i < shape.size(); ++i) js << (i == 0 ? "" : ", ") << shape[i];
  js << "],\n";
  js << "  \"dtype\": \"f32\",\n";
  js << "  \"layout\": \"row-major\",\n";
  js << "  \"min\": ";
  write_json_number(js, s.min);
  js << ",\n  \"max\": ";
  write_json_number(js, s.max);
  js << ",\n  \"mean\": ";
  write_json_number(js, s.mean);
  js << ",\n  \"source\": { \"kind\": \"cpp\" }\n}\n";
  js.close();
  if (!js) log("%s(\"%s\"): write failed for %s", op, shown(name), json_path.c_str());
}

}  // namespace

bool init_dump_dir() {
  State& s = state();
  if (s.initialized) return s.enabled;
  // Set before the environment is read, so each later call returns the first answer.
  s.initialized = true;
  const char* dir = std::getenv("TRANSCRIBE_DUMP_DIR");
  if (dir == nullptr || *dir == '\0') return false;
  s.directory = dir;
  s.enabled = true;
  std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", dir);
  return true;
}

bool dump_enabled() { return active(); }

bool verbose_dumps_enabled() { return false; }

const char* dump_dir() { return active() ? state().directory.c_str() : nullptr; }

void push_stage(const char* prefix) {
  if (active() && prefix != nullptr) state().stages.emplace_back(prefix);
}

void pop_stage() {
  if (active() && !state().stages.empty()) state().stages.pop_back();
}

// Only the innermost stage counts, and no separator is added: with "enc." and then "dec." pushed,
// "x" gives "dec.x". While dumps are off the stack stays empty and the name comes back unchanged.
std::string make_dump_name(const char* name) {
  std::string out = state().stages.empty() ? std::string() : state().stages.back();
  if (name != nullptr) out += name;
  return out;
}

// Has to run before the graph is allocated: the output flag keeps the allocator from giving the
// tensor's memory to a later node.
void mark_output(ggml_tensor* t) {
  if (active() && t != nullptr) ggml_set_output(t);
}

std::vector<int64_t> dump_shape(const ggml_tensor* t) {
  int top = 0;
  // Finds the highest dimension that is not 1, and the loop below then lists from there down,
  // slowest first: ne [80, 100, 1, 1] gives {100, 80}. A 1 in the middle is kept, so [8, 1, 3, 1]
  // gives {3, 1, 8}; all ones give {1}.
  for (int d = 3; d > 0; --d)
    if (t->ne[d] != 1) {
      top = d;
      break;
    }
  std::vector<int64_t> shape;
  for (int d = top; d >= 0; --d) shape.push_back(t->ne[d]);
  return shape;
}

void dump_tensor(const char* name, const ggml_tensor* t, const char* stage) {
  if (!active()) return;
  if (t == nullptr) {
    log("dump_tensor(\"%s\"): null tensor", shown(name));
    return;
  }
  if (!safe_name(name)) {
    log("dump_tensor: rejecting unsafe name \"%s\"", shown(name));
    return;
  }
  if (t->type != GGML_TYPE_F32) {
    log("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(t->type));
    return;
  }
  const size_t bytes = ggml_nbytes(t);
  if (bytes == 0) {
    log("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    return;
  }
  if (bytes % sizeof(float) != 0) {
    log("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, bytes);
    return;
  }
  std::vector<float> host;
  try {
    // The allocation is caught so that a large tensor costs a log line and not the whole run.
    host.resize(bytes / sizeof(float));
  } catch (const std::bad_alloc&) {
    log("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, bytes);
    return;
  }
  // Goes through the backend because the data may lie in device memory that the host cannot read
  // directly.
  ggml_backend_tensor_get(t, host.data(), 0, bytes);
  write_files("dump_tensor", name, make_dump_name(name), host.data(), host.size(), dump_shape(t), name, stage);
}

void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape, int32_t ndim,
                   const char* stage) {
  if (!active()) return;
  if (data == nullptr || n_elem < 1) {
    log("dump_host_f32(\"%s\"): null data or zero elements", shown(name));
    return;
  }
  if (!safe_name(name)) {
    log("dump_host_f32: rejecting unsafe name \"%s\"", shown(name));
    return;
  }
  if (shape == nullptr || ndim < 1) {
    log("dump_host_f32(\"%s\"): missing shape", name);
    return;
  }
  int64_t product = 1;
  for (int32_t i = 0; i < ndim; ++i) {
    // With every dimension at least 1 the product never shrinks, so a zero cannot hide an earlier
    // overflow.
    if (shape[i] < 1) {
      log("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
      return;
    }
    // A product past n_elem can never match; saturate instead of overflowing.
    if (__builtin_mul_overflow(product, shape[i], &product)) product = std::numeric_limits<int64_t>::max();
  }
  if (product != n_elem) {
    log("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, static_cast<long long>(product),
        static_cast<long long>(n_elem));
    return;
  }
  const std::string d = make_dump_name(name);
  write_files("dump_host_f32", name, d, data, static_cast<size_t>(n_elem), std::vector<int64_t>(shape, shape + ndim), d,
              stage);
}

void log(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  // Bounded by the buffer: a longer message is cut to 1023 characters and still ends in a null.
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::fprintf(stderr, "transcribe-debug: %s\n", buf);
}

void write_json_number(std::ostream& os, double v) {
  // JSON has no literal for NaN or infinity.
  if (!std::isfinite(v)) {
    os << "null";
    return;
  }
  // Nine significant digits are enough to tell any two floats apart; the caller's precision is put
  // back afterwards.
  const auto old = os.precision(9);
  os << v;
  os.precision(old);
}

}  // namespace transcribe::debug
