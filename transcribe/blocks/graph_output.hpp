// Naming the tensors a graph keeps for dumps, and making the graph with a
// line of the family's own when the context has no room for it.
#pragma once

#include <cstddef>

#include "blocks/dump.hpp"
#include "blocks/encdec.hpp"
#include "core/log.hpp"
#include "ggml.h"

namespace transcribe::graph {

// Names t and keeps it alive through the graph while dumps are on.
inline ggml_tensor* named_kept(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  debug::mark_output(t);
  return t;
}

// A graph of room `nodes`; null, after the error line `failed`, when the context cannot hold it.
inline ggml_cgraph* checked_graph(ggml_context* ctx, size_t nodes, const char* failed) {
  ggml_cgraph* gf = encdec::new_graph(ctx, nodes);
  if (gf == nullptr) log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", failed);
  return gf;
}

// `out` marked as the output and a checked graph built over it.
inline ggml_cgraph* output_graph(ggml_context* ctx, ggml_tensor* out, size_t nodes, const char* failed) {
  ggml_set_output(out);
  ggml_cgraph* gf = checked_graph(ctx, nodes, failed);
  if (gf != nullptr) ggml_build_forward_expand(gf, out);
  return gf;
}

}  // namespace transcribe::graph
