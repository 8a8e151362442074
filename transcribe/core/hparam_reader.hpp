#pragma once
// Reading a family's hyper-parameter keys one after another, stopping at the first failure.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "gguf.h"
#include "transcribe.h"

namespace transcribe::gguf {

// Logs the formatted text as an error; answers GGUF_LOAD_ERROR.
transcribe_status refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The largest front-end sizes a file may state (the front end's key reader
// refuses larger values): well above every model's, far below what would make
// a front end's tables or frames unaffordable.
inline constexpr uint32_t kMaxFft = 4096;  // also the longest window and hop
inline constexpr uint32_t kMaxMels = 1024;
inline constexpr uint32_t kMaxSampleRate = 192000;

// The largest size any other key may state: larger ones only come from
// damaged files and overflow the products taken of them.
inline constexpr uint32_t kMaxHparamSize = 1u << 20;

// Logs "<who>: "<key>" = <v> is out of range (at most <bound>)"; answers 4.
transcribe_status out_of_range(const char* who, const char* key, uint32_t v, uint32_t bound);

// The front-end sizes a mel family divides and indexes by: 1 ≤ mels ≤ kMaxMels,
// n_fft even in [2, kMaxFft], 1 ≤ window ≤ n_fft, 1 ≤ hop ≤ kMaxFft,
// 1 ≤ rate ≤ kMaxSampleRate; else 4 after "<who>: frontend sizes invalid (...)".
transcribe_status check_frontend_sizes(const char* who, int32_t num_mels, int32_t n_fft, int32_t win_length,
                                       int32_t hop_length, int32_t sample_rate);

// The first failing read sets `st`; later reads then do nothing. Log lines
// start with `who`. Sizes above `max_size` are refused (0: no limit), since
// only damaged files carry them and they overflow the products taken of them;
// a size read with `at_most` (0: none) is refused above the lower of the two.
struct HparamReader {
  const gguf_context* ctx;
  const char* who;
  uint32_t max_size = 0;
  transcribe_status st = TRANSCRIBE_STATUS_OK;

  void u32(const char* key, int32_t& out, uint32_t at_most = 0);
  void opt_u32(const char* key, int32_t& out, uint32_t at_most = 0);  // absent: out keeps its value
  void opt_i32(const char* key, int32_t def, int32_t& out);  // absent: def
  void f32(const char* key, float& out);
  void opt_f32(const char* key, float def, float& out);  // absent: def
  void eps(const char* key, float& out);       // a norm epsilon: finite and not negative
  void positive(const char* key, int32_t& out);  // a size of at least 1
  void str(const char* key, std::string& out);
  void opt_str(const char* key, const char* def, std::string& out);
  void opt_bool(const char* key, bool def, bool& out);
  void ids(const char* key, std::vector<int32_t>& out);  // a non-empty i32 array

  // Sizes under one prefix ("stt.<family>.encoder."), each read in turn as u32 reads it.
  struct Size {
    const char* name;
    int32_t* out;
  };
  void sizes(const std::string& prefix, std::initializer_list<Size> keys);

  // A read of the family's own, with its own lines: runs only while no read has failed.
  template <class Read>
  void step(Read read) {
    if (st == TRANSCRIBE_STATUS_OK) st = read();
  }
  bool ok() const { return st == TRANSCRIBE_STATUS_OK; }
  uint32_t bound(uint32_t at_most) const;  // the lower of max_size and at_most, 0 standing for none
};

// A reader of `who`'s keys with sizes up to kMaxHparamSize. A null context
// starts it failed with INVALID_ARGUMENT: no read runs or logs, and the
// family's first look at `st` answers that.
HparamReader bounded_reader(const gguf_context* ctx, const char* who);

}  // namespace transcribe::gguf
