// Large pages for buffers a decoder step streams whole.
#pragma once

#include "ggml-backend.h"

namespace transcribe::backend {

// Asks the kernel to back a host buffer's whole 2 MiB spans with large pages.
// Called before the buffer is first written, so that the first touch takes
// them; where the kernel has none the pages stay small. Other buffers are left
// alone.
void prefer_large_pages(ggml_backend_buffer_t buffer);

// Zeroes a buffer; a host buffer's pages on `threads` threads at once, for its
// first touch (the kernel clearing each fresh page) is most of the time.
void clear_buffer(ggml_backend_buffer_t buffer, int threads);

// Marks a buffer that is to hold a model's weights as such and asks large pages for it;
// called before the weights are written.
void hold_weights(ggml_backend_buffer_t buffer);

}  // namespace transcribe::backend
