/*
 * Turns a held model into a slightly broken GGUF file, steered by the bytes of a fuzz input.
 * write_edited works on a fresh copy of the keys and on a list of Tensor records that at first
 * point at the held bytes, so the held model stays as it was read and can serve another input. One
 * byte picks each edit, of a key or of a tensor, and the edit reads its details from the bytes
 * after it. Numbers pass through double on their way to the target type, and donor keys bring in
 * values from other models. The records must live until the file is written, since the writer
 * reads tensor bytes through their pointers.
 */
#include "gguf_edit.hpp"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::fuzz {
namespace {

// Bounds that keep one input's file small and its load quick.
constexpr std::size_t kMostTensorBytes = std::size_t{4} << 20;
// Limits only the edits that lengthen an array; one that is already longer keeps its length.
constexpr std::size_t kMostArray = std::size_t{1} << 16;
constexpr const char* kAlignment = "general.alignment";  // ggml's writer aborts on a bad one

// Zero means the type has no fixed element size, as for strings and nested arrays. Callers test
// for it before they do any arithmetic on raw bytes.
std::size_t element_size(gguf_type t) {
  switch (t) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_BOOL: return 1;
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16: return 2;
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_FLOAT32: return 4;
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
    case GGUF_TYPE_FLOAT64: return 8;
    default: return 0;
  }
}

// A bool has a size but is kept out, so that number edits cannot store a byte other than 0 or 1 in
// it.
bool is_number(gguf_type t) { return element_size(t) != 0 && t != GGUF_TYPE_BOOL; }

// The wider types are copied out with memcpy because the bytes may not be aligned for them. A
// double holds integers exactly only up to 2^53, so a 64-bit 9007199254740993 comes back as
// 9007199254740992.
double read_number(const void* p, gguf_type t) {
  switch (t) {
    case GGUF_TYPE_UINT8: return *static_cast<const std::uint8_t*>(p);
    case GGUF_TYPE_INT8: return *static_cast<const std::int8_t*>(p);
    case GGUF_TYPE_UINT16: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
    case GGUF_TYPE_INT16: { std::int16_t v; std::memcpy(&v, p, 2); return v; }
    case GGUF_TYPE_UINT32: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
    case GGUF_TYPE_INT32: { std::int32_t v; std::memcpy(&v, p, 4); return v; }
    case GGUF_TYPE_FLOAT32: { float v; std::memcpy(&v, p, 4); return v; }
    case GGUF_TYPE_UINT64: { std::uint64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
    case GGUF_TYPE_INT64: { std::int64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
    case GGUF_TYPE_FLOAT64: { double v; std::memcpy(&v, p, 8); return v; }
    default: return 0;
  }
}

// Casting a NaN or an out-of-range double to an integer is undefined, so those cases are settled
// before the cast. For uint8 that gives 300 as 255, -1 as 0 and 3.7 as 3. The upper test uses >=
// because the maximum of a 64-bit type rounds up as a double, to 2^63 for int64, which must not
// reach the cast.
template <typename T>
T clamped(double v) {
  if (std::isnan(v)) return T{0};
  if (v <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// The number as type t, in the element's bytes.
void write_number(void* p, gguf_type t, double v) {
  // Copies exactly the size of the converted value, so p needs room for element_size(t) bytes.
  auto put = [p](auto x) { std::memcpy(p, &x, sizeof x); };
  switch (t) {
    case GGUF_TYPE_UINT8: put(clamped<std::uint8_t>(v)); break;
    case GGUF_TYPE_INT8: put(clamped<std::int8_t>(v)); break;
    case GGUF_TYPE_UINT16: put(clamped<std::uint16_t>(v)); break;
    case GGUF_TYPE_INT16: put(clamped<std::int16_t>(v)); break;
    case GGUF_TYPE_UINT32: put(clamped<std::uint32_t>(v)); break;
    case GGUF_TYPE_INT32: put(clamped<std::int32_t>(v)); break;
    case GGUF_TYPE_UINT64: put(clamped<std::uint64_t>(v)); break;
    case GGUF_TYPE_INT64: put(clamped<std::int64_t>(v)); break;
    case GGUF_TYPE_FLOAT32: {
      // A finite double beyond the float range is brought to the nearest limit, so 1e300 becomes
      // FLT_MAX. NaN and the infinities skip the clamp, which would turn an infinity into an
      // ordinary number.
      const bool finite = std::isfinite(v);
      put(finite ? static_cast<float>(std::clamp(v, -double{FLT_MAX}, double{FLT_MAX})) : static_cast<float>(v));
      break;
    }
    case GGUF_TYPE_FLOAT64: put(v); break;
    default: break;
  }
}

// Both float types share FLT_MAX. The 64-bit limits round up to a power of two as doubles, and
// clamped brings them back into range when they are stored.
double largest(gguf_type t) {
  switch (t) {
    case GGUF_TYPE_UINT8: return 255;
    case GGUF_TYPE_INT8: return 127;
    case GGUF_TYPE_UINT16: return 65535;
    case GGUF_TYPE_INT16: return 32767;
    case GGUF_TYPE_UINT32: return 4294967295.0;
    case GGUF_TYPE_INT32: return 2147483647.0;
    case GGUF_TYPE_UINT64: return 18446744073709551615.0;
    case GGUF_TYPE_INT64: return 9223372036854775807.0;
    default: return FLT_MAX;
  }
}

bool is_float(gguf_type t) { return t == GGUF_TYPE_FLOAT32 || t == GGUF_TYPE_FLOAT64; }

// A number the way a size, a count, an id or an epsilon goes wrong.
double new_number(FuzzInput& in, gguf_type t, double v) {
  // The result may lie outside t, because write_number does the fitting: v - 1 on an unsigned 0
  // gives -1 and is stored as 0.
  switch (in.byte() % 13) {
    case 0: return 0;
    case 1: return 1;
    case 2: return v + 1;
    case 3: return v - 1;
    case 4: return v * 2;
    // Integers round down, so 7 gives 3 and -3 gives -2.
    case 5: return is_float(t) ? v / 2 : std::floor(v / 2);
    case 6: return largest(t);
    case 7: {
      const std::uint32_t raw = in.u32();
      if (t == GGUF_TYPE_FLOAT32) {
        // The four bytes are taken as the float's bit pattern, which reaches NaNs, denormals and
        // both signs.
        float f;
        std::memcpy(&f, &raw, 4);
        return f;
      }
      return t == GGUF_TYPE_INT32 ? static_cast<std::int32_t>(raw) : raw;
    }
    case 8: return -1;
    case 9: return in.byte();
    // The byte counts as signed, so the value moves by -128 to 127.
    case 10: return v + static_cast<std::int8_t>(in.byte());
    case 11: {
      // For int32 this is -2147483648, the lowest value it has. For an unsigned type it is
      // negative and ends up as 0.
      if (!is_float(t)) return -largest(t) - 1;
      const double specials[] = {NAN, INFINITY, -INFINITY, 1e-30, -1e-30, 1e30};
      return specials[in.pick(6)];
    }
    // A power of two from 2^0 to 2^39: a byte of 45 gives 2^5, or 32. From 2^32 on, a uint32 key
    // is held at its maximum.
    default: return std::ldexp(1.0, in.byte() % 40);
  }
}

std::string string_of_key(const gguf_context* g, int64_t id) { return gguf_get_val_str(g, id); }

// One key of src, under the name `as`, into dst (dst may be src).
void copy_key(gguf_context* dst, const gguf_context* src, int64_t id, const std::string& as) {
  const gguf_type t = gguf_get_kv_type(src, id);
  if (t == GGUF_TYPE_STRING) {
    // The value is copied out first, here and for arrays below, because setting a key in the same
    // context can release the storage it was read from.
    const std::string v = string_of_key(src, id);
    gguf_set_val_str(dst, as.c_str(), v.c_str());
  } else if (t == GGUF_TYPE_BOOL) {
    gguf_set_val_bool(dst, as.c_str(), gguf_get_val_bool(src, id));
  } else if (t == GGUF_TYPE_ARRAY) {
    const gguf_type e = gguf_get_arr_type(src, id);
    const std::size_t n = gguf_get_arr_n(src, id);
    if (e == GGUF_TYPE_STRING) {
      std::vector<std::string> v;
      for (std::size_t i = 0; i < n; ++i) v.emplace_back(gguf_get_arr_str(src, id, i));
      std::vector<const char*> p;
      for (const auto& s : v) p.push_back(s.c_str());
      gguf_set_arr_str(dst, as.c_str(), p.data(), p.size());
    } else if (element_size(e) != 0) {
      const auto* d = static_cast<const std::uint8_t*>(gguf_get_arr_data(src, id));
      const std::vector<std::uint8_t> v(d, d + n * element_size(e));
      gguf_set_arr_data(dst, as.c_str(), e, v.data(), n);
    }
  } else if (is_number(t)) {
    // Eight bytes hold the largest fixed-size element, so one buffer serves each of the number
    // types.
    std::uint8_t bytes[8]{};
    std::memcpy(bytes, gguf_get_val_data(src, id), element_size(t));
    const double v = read_number(bytes, t);
    switch (t) {
      case GGUF_TYPE_UINT8: gguf_set_val_u8(dst, as.c_str(), clamped<std::uint8_t>(v)); break;
      case GGUF_TYPE_INT8: gguf_set_val_i8(dst, as.c_str(), clamped<std::int8_t>(v)); break;
      case GGUF_TYPE_UINT16: gguf_set_val_u16(dst, as.c_str(), clamped<std::uint16_t>(v)); break;
      case GGUF_TYPE_INT16: gguf_set_val_i16(dst, as.c_str(), clamped<std::int16_t>(v)); break;
      case GGUF_TYPE_UINT32: gguf_set_val_u32(dst, as.c_str(), clamped<std::uint32_t>(v)); break;
      case GGUF_TYPE_INT32: gguf_set_val_i32(dst, as.c_str(), clamped<std::int32_t>(v)); break;
      case GGUF_TYPE_FLOAT32: {
        float f;
        std::memcpy(&f, bytes, 4);
        gguf_set_val_f32(dst, as.c_str(), f);
        break;
      }
      // The 64-bit integers are taken from the raw bytes and not from v, which would round values
      // above 2^53.
      case GGUF_TYPE_UINT64: {
        std::uint64_t u;
        std::memcpy(&u, bytes, 8);
        gguf_set_val_u64(dst, as.c_str(), u);
        break;
      }
      case GGUF_TYPE_INT64: {
        std::int64_t i;
        std::memcpy(&i, bytes, 8);
        gguf_set_val_i64(dst, as.c_str(), i);
        break;
      }
      case GGUF_TYPE_FLOAT64: gguf_set_val_f64(dst, as.c_str(), v); break;
      default: break;
    }
  }
}

// write_number fits the value to t first, and the typed setter then gets those same bytes, so keys
// and array elements follow one clamping rule.
void set_number(gguf_context* g, const std::string& key, gguf_type t, double v) {
  std::uint8_t bytes[8]{};
  write_number(bytes, t, v);
  const char* k = key.c_str();
  switch (t) {
    case GGUF_TYPE_UINT8: gguf_set_val_u8(g, k, bytes[0]); break;
    case GGUF_TYPE_INT8: gguf_set_val_i8(g, k, static_cast<std::int8_t>(bytes[0])); break;
    case GGUF_TYPE_UINT16: { std::uint16_t x; std::memcpy(&x, bytes, 2); gguf_set_val_u16(g, k, x); break; }
    case GGUF_TYPE_INT16: { std::int16_t x; std::memcpy(&x, bytes, 2); gguf_set_val_i16(g, k, x); break; }
    case GGUF_TYPE_UINT32: { std::uint32_t x; std::memcpy(&x, bytes, 4); gguf_set_val_u32(g, k, x); break; }
    case GGUF_TYPE_INT32: { std::int32_t x; std::memcpy(&x, bytes, 4); gguf_set_val_i32(g, k, x); break; }
    case GGUF_TYPE_FLOAT32: { float x; std::memcpy(&x, bytes, 4); gguf_set_val_f32(g, k, x); break; }
    case GGUF_TYPE_UINT64: { std::uint64_t x; std::memcpy(&x, bytes, 8); gguf_set_val_u64(g, k, x); break; }
    case GGUF_TYPE_INT64: { std::int64_t x; std::memcpy(&x, bytes, 8); gguf_set_val_i64(g, k, x); break; }
    case GGUF_TYPE_FLOAT64: gguf_set_val_f64(g, k, v); break;
    default: break;
  }
}

// A bool counts as 1 or 0, and a string or an array as 0, so retyping a string key to a number
// stores 0.
double number_of_key(const gguf_context* g, int64_t id) {
  const gguf_type t = gguf_get_kv_type(g, id);
  if (t == GGUF_TYPE_BOOL) return gguf_get_val_bool(g, id) ? 1 : 0;
  if (!is_number(t)) return 0;
  return read_number(gguf_get_val_data(g, id), t);
}

// A key other than the two that only frame the file (the architecture is model_load's to vary).
int64_t pick_key(FuzzInput& in, const gguf_context* g) {
  const int64_t n = gguf_get_n_kv(g);
  if (n == 0) return -1;
  const auto id = static_cast<int64_t>(in.pick(static_cast<std::size_t>(n)));
  const std::string key = gguf_get_key(g, id);
  // Landing on a framing key gives -1 and no second pick, so the caller drops that edit although
  // its bytes are spent.
  if (key == kAlignment || key == "general.architecture") return -1;
  return id;
}

// v is the caller's own copy and can be changed freely. It is stored as a C string, so whatever
// follows a zero byte from the input is cut off.
void edit_string(FuzzInput& in, gguf_context* g, const gguf_context* donors, const std::string& key,
                 std::string v) {
  switch (in.byte() % 5) {
    case 0: v.clear(); break;
    case 1: v = in.text(32); break;
    case 2:
      if (!v.empty()) v.pop_back();
      break;
    case 3: {
      // Another model's string: a front end, an activation or a tokenizer kind of another family.
      std::vector<int64_t> strings;
      // Only string keys are candidates, which keeps the donor's value readable as a string. With
      // no such donor, v is written back unchanged.
      for (int64_t i = 0; i < gguf_get_n_kv(donors); ++i)
        if (gguf_get_kv_type(donors, i) == GGUF_TYPE_STRING) strings.push_back(i);
      if (!strings.empty()) v = string_of_key(donors, strings[in.pick(strings.size())]);
      break;
    }
    default: v.push_back(static_cast<char>(in.byte())); break;
  }
  gguf_set_val_str(g, key.c_str(), v.c_str());
}

// The elements are lifted into v, edited there, and written back under the same key. Until the
// write, each entry of a non-string array must hold exactly one element of out_type, because the
// entries are joined into one flat buffer at the end.
void edit_array(FuzzInput& in, gguf_context* g, int64_t id, const std::string& key) {
  const gguf_type e = gguf_get_arr_type(g, id);
  const std::size_t n = gguf_get_arr_n(g, id);
  const bool strings = e == GGUF_TYPE_STRING;
  const std::size_t es = element_size(e);
  if (!strings && es == 0) return;
  // Strings or fixed-size elements, as byte strings either way.
  std::vector<std::string> v;
  const auto* raw = strings ? nullptr : static_cast<const char*>(gguf_get_arr_data(g, id));
  for (std::size_t i = 0; i < n; ++i) v.emplace_back(strings ? std::string(gguf_get_arr_str(g, id, i))
                                                             : std::string(raw + i * es, es));
  gguf_type out_type = e;
  switch (in.byte() % 8) {
    // The new length is between 0 and n, so this cuts the tail or leaves the array as it was.
    case 0: v.resize(in.pick(n + 1)); break;
    case 1: {
      // Longer, by repeating its own elements: a vocabulary larger than the tensors say.
      const std::size_t grow = 1 + in.byte();
      // Indexing by the original n repeats the elements in order: with three elements and a grow
      // of 4, elements 0, 1, 2 and 0 are added. An empty array has nothing to repeat and gets "x"
      // or zero bytes.
      for (std::size_t i = 0; i < grow && v.size() < kMostArray; ++i)
        v.push_back(n > 0 ? v[i % n] : (strings ? std::string("x") : std::string(es, '\0')));
      break;
    }
    case 2:
      if (!v.empty()) {
        std::string& x = v[in.pick(v.size())];
        if (strings) {
          x = in.text(24);
        } else if (e != GGUF_TYPE_BOOL) {
          write_number(x.data(), e, new_number(in, e, read_number(x.data(), e)));
        } else {
          // A bool is flipped, so it stays 0 or 1.
          x[0] = static_cast<char>(x[0] == 0);
        }
      }
      break;
    case 3:
      if (!v.empty()) std::swap(v[in.pick(v.size())], v[in.pick(v.size())]);
      break;
    case 4:
      if (!v.empty()) v.erase(v.begin() + static_cast<std::ptrdiff_t>(in.pick(v.size())));
      break;
    case 5:
      if (!v.empty() && v.size() < kMostArray) {
        const std::size_t i = in.pick(v.size());
        // Doubles one element in place and shifts the rest by one: a, b, c with i = 1 becomes a,
        // b, b, c, so later entries no longer match their old index.
        v.insert(v.begin() + static_cast<std::ptrdiff_t>(i), v[i]);
      }
      break;
    case 6: v.clear(); break;
    default:
      // The same numbers in another type: ids as unsigned, or as floats.
      if (is_number(e)) {
        const gguf_type to[] = {GGUF_TYPE_INT32, GGUF_TYPE_UINT32, GGUF_TYPE_FLOAT32, GGUF_TYPE_INT64};
        // From here the entry size follows out_type, so es no longer applies. An int32 of -1
        // becomes 0 as uint32 and -1.0 as float; bool and string arrays are left alone.
        out_type = to[in.pick(4)];
        for (std::string& x : v) {
          std::string y(element_size(out_type), '\0');
          write_number(y.data(), out_type, read_number(x.data(), e));
          x = std::move(y);
        }
      }
      break;
  }
  if (strings) {
    std::vector<const char*> p;
    for (const auto& s : v) p.push_back(s.c_str());
    gguf_set_arr_str(g, key.c_str(), p.data(), p.size());
  } else {
    std::string flat;
    for (const auto& x : v) flat += x;
    // The count is in elements, while the length of flat in bytes is that count times the size of
    // out_type.
    gguf_set_arr_data(g, key.c_str(), out_type, flat.data(), v.size());
  }
}

// The key as another type, its value carried over where it can be.
void retype_key(FuzzInput& in, gguf_context* g, int64_t id, const std::string& key) {
  // Read before any setter runs, since each branch replaces the key it comes from.
  const double v = number_of_key(g, id);
  switch (in.byte() % 8) {
    case 0: gguf_set_val_str(g, key.c_str(), std::to_string(clamped<long long>(v)).c_str()); break;
    case 1: gguf_set_val_bool(g, key.c_str(), v != 0); break;
    case 2: {
      // An array of one element where a single value stood; a negative number becomes 0.
      const std::uint32_t one = clamped<std::uint32_t>(v);
      gguf_set_arr_data(g, key.c_str(), GGUF_TYPE_UINT32, &one, 1);
      break;
    }
    default: {
      const gguf_type to[] = {GGUF_TYPE_UINT32, GGUF_TYPE_INT32, GGUF_TYPE_FLOAT32, GGUF_TYPE_UINT64, GGUF_TYPE_INT64};
      set_number(g, key, to[in.pick(5)], v);
      break;
    }
  }
}

void add_named_key(FuzzInput& in, gguf_context* g) {
  const std::string key = in.text(48);
  // A zero byte inside the name is refused because the setters stop at it: "general.alignment", a
  // zero and one more letter would pass the comparison and still set the alignment key.
  if (key.empty() || key == kAlignment || key == "general.architecture" || key.find('\0') != std::string::npos)
    return;
  switch (in.byte() % 5) {
    case 0: set_number(g, key, GGUF_TYPE_UINT32, new_number(in, GGUF_TYPE_UINT32, 0)); break;
    case 1: set_number(g, key, GGUF_TYPE_INT32, new_number(in, GGUF_TYPE_INT32, 0)); break;
    case 2: set_number(g, key, GGUF_TYPE_FLOAT32, new_number(in, GGUF_TYPE_FLOAT32, 0)); break;
    case 3: gguf_set_val_bool(g, key.c_str(), (in.byte() & 1) != 0); break;
    default: {
      const std::string v = in.text(32);
      if (v.find('\0') == std::string::npos) gguf_set_val_str(g, key.c_str(), v.c_str());
      break;
    }
  }
}

// Ops 3 and 4 bring a key in and need none in g, so they come before pick_key. Op 1 retypes the
// picked key, op 2 removes it, and op 0 falls through to an edit that keeps the key's type.
void edit_key(FuzzInput& in, gguf_context* g, const gguf_context* donors, unsigned op) {
  if (op == 3) {
    // Another model's key: a flag, a language list or a hyper-parameter of another family.
    const int64_t n = gguf_get_n_kv(donors);
    if (n == 0) return;
    const auto id = static_cast<int64_t>(in.pick(static_cast<std::size_t>(n)));
    const std::string key = gguf_get_key(donors, id);
    if (key != kAlignment && key != "general.architecture") copy_key(g, donors, id, key);
    return;
  }
  if (op == 4) {
    add_named_key(in, g);
    return;
  }
  const int64_t id = pick_key(in, g);
  if (id < 0) return;
  // Copied because the edits below may replace or remove the entry that owns the name.
  const std::string key = gguf_get_key(g, id);
  const gguf_type t = gguf_get_kv_type(g, id);
  if (op == 1) {
    retype_key(in, g, id, key);
  } else if (op == 2) {
    gguf_remove_key(g, key.c_str());
  } else if (t == GGUF_TYPE_ARRAY) {
    edit_array(in, g, id, key);
  } else if (t == GGUF_TYPE_STRING) {
    edit_string(in, g, donors, key, string_of_key(g, id));
  } else if (t == GGUF_TYPE_BOOL) {
    gguf_set_val_bool(g, key.c_str(), !gguf_get_val_bool(g, id));
  } else if (is_number(t)) {
    set_number(g, key, t, new_number(in, t, number_of_key(g, id)));
  }
}

// A tensor on its way to the file. The size in bytes must match type and ne, so an edit that
// changes the shape or the type also replaces the bytes.
struct Tensor {
  std::string name;
  ggml_type type = GGML_TYPE_F32;
  int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
  // Points into the held model until an edit calls take, and into own after that. Moving a Tensor
  // keeps the pointer valid, because the vector's buffer moves along; a plain copy would still
  // point at the source's bytes.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::vector<std::uint8_t> own;  // the bytes once an edit changed them

  void take(std::vector<std::uint8_t> bytes) {
    own = std::move(bytes);
    data = own.data();
    size = own.size();
  }
  std::size_t rows() const { return static_cast<std::size_t>(ne[1] * ne[2] * ne[3]); }
};

// Bytes of a tensor of this type and shape; nothing when ggml cannot hold it or it is too large.
std::optional<std::size_t> bytes_of(ggml_type type, const int64_t* ne) {
  // ggml_row_size needs whole blocks, so the remainder is checked before it is called: Q8_0 has
  // blocks of 32, and a first extent of 33 is refused.
  const int64_t block = ggml_blck_size(type);
  for (int d = 0; d < GGML_MAX_DIMS; ++d)
    if (ne[d] < 0 || ne[d] > (int64_t{1} << 22)) return std::nullopt;
  if (ne[0] % block != 0) return std::nullopt;
  // The product is formed in double because four extents of up to 2^22 can exceed 64 bits. An F32
  // tensor of 1024 by 2048 comes to 8388608 bytes, over the limit of 4194304, and is refused.
  const double total = static_cast<double>(ggml_row_size(type, ne[0])) * static_cast<double>(ne[1]) *
                       static_cast<double>(ne[2]) * static_cast<double>(ne[3]);
  if (total > static_cast<double>(kMostTensorBytes)) return std::nullopt;
  return static_cast<std::size_t>(total);
}

void reshape(FuzzInput& in, Tensor& t) {
  const int d = in.byte() % GGML_MAX_DIMS;
  int64_t ne[GGML_MAX_DIMS];
  std::copy(t.ne, t.ne + GGML_MAX_DIMS, ne);
  switch (in.byte() % 8) {
    case 0: ne[d] += 1; break;
    case 1: ne[d] -= 1; break;
    case 2: ne[d] *= 2; break;
    case 3: ne[d] /= 2; break;
    case 4: ne[d] = 1; break;
    case 5: ne[d] = in.byte(); break;
    case 6:
      if (d + 1 < GGML_MAX_DIMS) std::swap(ne[d], ne[d + 1]);  // the same values, read transposed
      break;
    default: ne[d] = 0; break;
  }
  // The shape is tried on a copy, so a refused one leaves the tensor untouched. An extent of -1 is
  // refused, while 0 passes and gives a tensor of no bytes.
  const auto size = bytes_of(t.type, ne);
  if (!size) return;
  // Its own values over again, so the new part looks like the rest.
  const std::size_t n = *size;
  std::vector<std::uint8_t> bytes(n);
  // An F32 tensor of 4 by 2 has 32 bytes; made 4 by 3 it needs 48, and bytes 32 to 47 repeat the
  // first row.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = t.size > 0 ? t.data[i % t.size] : 0;
  std::copy(ne, ne + GGML_MAX_DIMS, t.ne);
  t.take(std::move(bytes));
}

void retype(FuzzInput& in, Tensor& t) {
  // The number of elements: bytes over block size in bytes, times elements per block. 400 bytes of
  // F32 give 100.
  const std::size_t n = t.size / ggml_type_size(t.type) * static_cast<std::size_t>(ggml_blck_size(t.type));
  std::vector<float> f(n);
  if (n == 0) {
    // nothing to convert
  } else if (t.type == GGML_TYPE_F32) {
    std::memcpy(f.data(), t.data, n * sizeof(float));
  } else if (t.type == GGML_TYPE_F16) {
    ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(t.data), f.data(), static_cast<int64_t>(n));
  } else {
    // Only F32 and F16 sources are converted; another type that has data stays as it is.
    return;
  }
  const ggml_type to[] = {GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_F32, GGML_TYPE_I32};
  const ggml_type type = to[in.pick(5)];
  // The shape stays the same, so a row that does not fill whole blocks of the new type, or a
  // result over the size limit, ends the edit here.
  const auto bytes = bytes_of(type, t.ne);
  if (!bytes) return;
  const std::size_t size = *bytes;
  std::vector<std::uint8_t> out(size);
  switch (type) {
    case GGML_TYPE_F16: ggml_fp32_to_fp16_row(f.data(), reinterpret_cast<ggml_fp16_t*>(out.data()), static_cast<int64_t>(n)); break;
    case GGML_TYPE_BF16: ggml_fp32_to_bf16_row(f.data(), reinterpret_cast<ggml_bf16_t*>(out.data()), static_cast<int64_t>(n)); break;
    case GGML_TYPE_Q8_0:
      if (n > 0) ggml_quantize_chunk(type, f.data(), out.data(), 0, static_cast<int64_t>(t.rows()), t.ne[0], nullptr);
      break;
    case GGML_TYPE_I32:
      for (std::size_t i = 0; i < n; ++i) {
        // Non-finite values become 0 and the rest are held within a billion either way, because
        // casting a float outside the int32 range is undefined.
        const std::int32_t v = std::isfinite(f[i]) ? static_cast<std::int32_t>(std::clamp(f[i], -1e9f, 1e9f)) : 0;
        std::memcpy(out.data() + 4 * i, &v, 4);
      }
      break;
    default:
      if (size > 0) std::memcpy(out.data(), f.data(), size);
      break;
  }
  t.type = type;
  t.take(std::move(out));
}

// One value, or all of them, set to what a broken checkpoint holds.
void fill(FuzzInput& in, Tensor& t) {
  if (t.type != GGML_TYPE_F32 || t.size < sizeof(float)) return;
  const float values[] = {0.0f, NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 1.0f, 1e-30f};
  const float v = values[in.pick(8)];
  // Works on a copy, as the bytes may still belong to the held model.
  std::vector<std::uint8_t> bytes(t.data, t.data + t.size);
  const std::size_t n = t.size / sizeof(float);
  if ((in.byte() & 1) != 0) {
    std::memcpy(bytes.data() + sizeof(float) * in.pick(n), &v, sizeof v);
  } else {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(bytes.data() + sizeof(float) * i, &v, sizeof v);
  }
  t.take(std::move(bytes));
}

// The name with its first number changed: the tensor of the next layer, a layer more.
std::string next_layer(const std::string& name, int by) {
  // The first run of digits is used wherever it stands: with by = 2, "dec.layers.3.x" becomes
  // "dec.layers.5.x". A name without digits, or with a run of more than six, gets a suffix
  // instead, which also keeps std::stol within range.
  const std::size_t at = name.find_first_of("0123456789");
  if (at == std::string::npos) return name + ".extra";
  std::size_t end = at;
  while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
  if (end - at > 6) return name + ".extra";
  const long n = std::stol(name.substr(at, end - at)) + by;
  return name.substr(0, at) + std::to_string(std::max(0L, n)) + name.substr(end);
}

void edit_tensors(FuzzInput& in, std::vector<Tensor>& ts, unsigned op) {
  if (ts.empty()) return;
  const std::size_t i = in.pick(ts.size());
  switch (op) {
    case 0: ts.erase(ts.begin() + static_cast<std::ptrdiff_t>(i)); break;
    case 1: reshape(in, ts[i]); break;
    case 2: retype(in, ts[i]); break;
    case 3: fill(in, ts[i]); break;
    // Only the names change places; type, shape and bytes stay, so each name may now lead to a
    // tensor of the wrong extents.
    case 4: std::swap(ts[i].name, ts[in.pick(ts.size())].name); break;
    default: {
      Tensor copy = ts[i];
      copy.name = next_layer(copy.name, 1 + in.byte() % 4);
      // The copy gets bytes of its own, since its pointer still leads to those of ts[i], which a
      // later edit may replace.
      copy.take(std::vector<std::uint8_t>(ts[i].data, ts[i].data + ts[i].size));
      ts.push_back(std::move(copy));
      break;
    }
  }
}

}  // namespace

// The source is left with null handles, so its destructor frees nothing and each context is
// released once.
HeldModel::HeldModel(HeldModel&& other) noexcept
    : gguf_(std::exchange(other.gguf_, nullptr)), data_(std::exchange(other.data_, nullptr)) {}

HeldModel::~HeldModel() {
  if (gguf_ != nullptr) gguf_free(gguf_);
  if (data_ != nullptr) ggml_free(data_);
}

// out should hold no model yet, because both handles are overwritten without being freed.
bool HeldModel::read(const std::string& path, HeldModel& out) {
  gguf_init_params params{};
  // Makes ggml load the tensor data into the new context as well; write_edited reads it through
  // held->data.
  params.no_alloc = false;
  params.ctx = &out.data_;
  out.gguf_ = gguf_init_from_file(path.c_str(), params);
  return out.gguf_ != nullptr;
}

bool HeldModel::write_edited(FuzzInput& in, const gguf_context* donors, int most_edits,
                             const std::string& path) const {
  // A separate context takes a copy of the keys, so the edits never touch gguf_.
  gguf_context* g = gguf_init_empty();
  gguf_set_kv(g, gguf_);
  std::vector<Tensor> ts;
  for (int64_t i = 0; i < gguf_get_n_tensors(gguf_); ++i) {
    Tensor t;
    t.name = gguf_get_tensor_name(gguf_, i);
    const ggml_tensor* held = ggml_get_tensor(data_, t.name.c_str());
    if (held == nullptr) continue;
    t.type = held->type;
    std::copy(held->ne, held->ne + GGML_MAX_DIMS, t.ne);
    t.data = static_cast<const std::uint8_t*>(held->data);
    t.size = ggml_nbytes(held);
    ts.push_back(std::move(t));
  }

  // Stops with the input, because an exhausted one gives only zeros and would keep choosing op 0.
  for (int e = 0; e < most_edits && !in.empty(); ++e) {
    const unsigned op = in.byte() % 11;
    if (op < 5) {
      edit_key(in, g, donors, op);
    } else if (op < 11) {
      // Ops 5 to 10 become 0 to 5 for the tensor edits: a byte of 27 gives op 5, which removes a
      // tensor.
      edit_tensors(in, ts, op - 5);
    }
  }

  static const std::uint8_t nothing = 0;  // ggml's writer wants a pointer even for no bytes
  // This context holds only tensor headers, one per record and one spare; the data stays with the
  // records.
  ggml_init_params p{(ts.size() + 1) * ggml_tensor_overhead(), nullptr, true};
  ggml_context* meta = ggml_init(p);
  for (const Tensor& t : ts) {
    ggml_tensor* gt = ggml_new_tensor(meta, t.type, GGML_MAX_DIMS, t.ne);
    ggml_set_name(gt, t.name.c_str());
    // The name is read back from gt because ggml_set_name cuts long names, so two different ones
    // may meet here. The first in the list wins, which favours an original over a copy appended
    // later.
    if (gguf_find_tensor(g, ggml_get_name(gt)) >= 0) continue;  // a name that came twice is written once
    gguf_add_tensor(g, gt);
    gguf_set_tensor_data(g, ggml_get_name(gt), t.size > 0 ? t.data : &nothing);
  }
  // The false asks for the tensor data as well as the header, so ts and the held model must still
  // be alive here.
  const bool ok = gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  ggml_free(meta);
  return ok;
}

// The caller owns the result and frees it with gguf_free. Where models share a key, the later
// one's value stays; with n = 0 the set is empty, and the donor edits then change nothing.
gguf_context* union_of_keys(const HeldModel* const* models, std::size_t n) {
  gguf_context* all = gguf_init_empty();
  for (std::size_t i = 0; i < n; ++i) gguf_set_kv(all, models[i]->keys());
  return all;
}

}  // namespace transcribe::fuzz
