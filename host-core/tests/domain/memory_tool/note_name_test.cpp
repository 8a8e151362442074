#include <gtest/gtest.h>

#include "domain/memory_tool/note_name.hpp"

namespace host::memory_tool {
namespace {

TEST(NoteName, NamesBecomeFileNamesOrAreRefused) {
  struct Case {
    std::string name;
    std::string expected;  // the file name, or the refusal's message
  };
  const std::string chinese = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xe4\xb8\xad";  // U+4E2D
    return s;
  }();
  const std::vector<Case> cases = {
      {"My Notes.markdown", "my-notes.md"},
      {"Notes.MD", "notes.md"},
      {"notes", "notes.md"},
      {" __Todo  list!! ", "__todo-list.md"},
      {"aux.md", "note-aux.md"},
      {"com1", "note-com1.md"},
      {"LPT9", "note-lpt9.md"},
      {"com10", "com10.md"},
      {"a.b.c", "a-b-c.md"},
      {"\xC3\x84pfel \xCE\xA3", "\xC3\xA4pfel-\xCF\x83.md"},  // Äpfel Σ
      {"\xC4\xB0x", "i\xCC\x87x.md"},                          // İ lower-cases to two characters
      {std::string(100, 'a'), std::string(64, 'a') + ".md"},
      {chinese, chinese + ".md"},
      {std::string("a\0b", 3), "a-b.md"},
      {"", "name is required"},
      {"  \t", "name is required"},
      {"../x", "name must be a single file name without path separators"},
      {"a/b", "name must be a single file name without path separators"},
      {"c:notes", "name must be a single file name without path separators"},
      {"a\\b", "name must be a single file name without path separators"},
      {"---", "name must contain at least one letter or digit"},
      {".md", "name must contain at least one letter or digit"},
  };
  for (const auto& c : cases) {
    auto got = validate_note_name(c.name);
    if (got) {
      EXPECT_EQ(*got, c.expected) << c.name;
    } else {
      EXPECT_EQ(got.error().message, c.expected) << c.name;
      EXPECT_EQ(got.error().code, kInvalidArgument);
    }
  }
}

}  // namespace
}  // namespace host::memory_tool
