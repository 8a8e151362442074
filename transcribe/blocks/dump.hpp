// Diagnostic tensor dumps: with TRANSCRIBE_DUMP_DIR set, selected graph
// tensors and host arrays are written as <name>.f32 plus <name>.json.
// Messages go to stderr with the "transcribe-debug: " prefix.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ggml.h"

namespace transcribe::debug {

bool init_dump_dir();   // reads the variable on the first call only
bool dump_enabled();    // false before the first init_dump_dir
bool verbose_dumps_enabled();
const char* dump_dir();  // NULL while dumps are off

void push_stage(const char* prefix);
void pop_stage();
std::string make_dump_name(const char* name);

// Keeps a tensor alive through the graph while dumps are on.
void mark_output(ggml_tensor* t);

void dump_tensor(const char* name, const ggml_tensor* t, const char* stage);
void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape, int32_t ndim,
                   const char* stage);

// ggml dimensions from the highest non-1 down to dimension 0.
std::vector<int64_t> dump_shape(const ggml_tensor* t);

void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void write_json_number(std::ostream& os, double v);

}  // namespace transcribe::debug
