#pragma once
// UTF-8 validation 64 bytes a step with AVX2, for machines that have it: no branch per
// sequence, so text dense with non-ASCII costs about what ASCII does.
#include <cstddef>

namespace host::base::detail {

bool has_vector_validator();
// Only where has_vector_validator() holds.
bool is_valid_utf8_vector(const char* text, std::size_t size);

}  // namespace host::base::detail
