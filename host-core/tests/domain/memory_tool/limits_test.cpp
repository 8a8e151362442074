#include <gtest/gtest.h>

#include "domain/memory_tool/limits.hpp"

namespace host::memory_tool {
namespace {

TEST(MemoryNoteLimit, NamesTheLimit) { EXPECT_EQ(content_exceeds_error(kMaxNoteBytes).message, "content exceeds 32768 bytes"); }

}  // namespace
}  // namespace host::memory_tool
