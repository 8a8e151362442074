/*
 * Pins down the rules that turn names, paths and file headers into capability ids, directories and
 * fields. A level and a folder name resolve to a root directory, names and paths become short
 * lower-case ids, and numbering settles clashes between them. Further cases cover project path
 * comparison, front matter parsing and the text form of a file's modification time. The calls are
 * mostly plain string work, but the root directories depend on environment variables, which the
 * whole process shares, and the time cases need a real file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "domain/agent_capabilities/front_matter.hpp"
#include "domain/agent_capabilities/ids.hpp"
#include "domain/agent_capabilities/levels.hpp"
#include "support/temp_dir.hpp"

namespace host::agent_capabilities {
namespace {

TEST(Levels, ParseAndRoots) {
  EXPECT_EQ(parse_level("project").value(), CapabilityLevel::project);
  // Level names are case-sensitive, so the capital letter alone makes this one unknown.
  auto bad = parse_level("Global");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "CAPABILITY_INVALID: unknown level \"Global\"");
  EXPECT_EQ(bad.error().code, ErrorCode::capability_invalid);
  // A project path of only spaces counts as missing; one with text is trimmed before ".agents" is
  // added.
  EXPECT_EQ(resolve_capability_dir(CapabilityLevel::project, "   ", "skills").error().message,
            "CAPABILITY_INVALID: projectPath is required");
  EXPECT_EQ(resolve_capability_dir(CapabilityLevel::project, " /p ", "servers").value(), "/p/.agents/servers");
  ::setenv("YORL_VODE_AGENTS_DIR", "  /tmp/agents  ", 1);
  // The override is itself the agents directory, so no ".agents" is added. A blank override counts
  // as unset and falls back to HOME, as the next check shows.
  EXPECT_EQ(resolve_capability_dir(CapabilityLevel::global, std::nullopt, "skills").value(), "/tmp/agents/skills");
  ::setenv("YORL_VODE_AGENTS_DIR", "   ", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(resolve_capability_dir(CapabilityLevel::global, std::nullopt, "skills").value(), "/home/u/.agents/skills");
  ::unsetenv("YORL_VODE_AGENTS_DIR");
}

TEST(Ids, SlugsAndIdTest) {
  EXPECT_EQ(slugify_id("  Hello, World!  ", 64), "hello-world");
  EXPECT_EQ(slugify_id("--A--", 64), "a");
  // Letters outside ASCII are dropped, so a slug can be empty and callers need a fallback.
  EXPECT_EQ(slugify_id("Привет", 64), "");
  EXPECT_EQ(slugify_id(std::string(70, 'a'), 64), std::string(64, 'a'));
  // The full slug would be 63 letters, a hyphen and "b", 65 in all. Cutting at 64 leaves a hyphen
  // at the end, which is then removed, giving 63.
  EXPECT_EQ(slugify_id(std::string(63, 'a') + " b", 64), std::string(63, 'a'));
  // A leading hyphen is refused but a trailing one passes, so this test is looser than what
  // slugify_id produces.
  for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {"-a", false}, {"A", false}, {"a_b", false}, {std::string(65, 'a'), false},
           {"a", true}, {"7", true}, {"a-", true}})
    EXPECT_EQ(is_valid_capability_id(text, 64), ok) << text;
}

TEST(Ids, FromNameOrPath) {
  EXPECT_EQ(capability_id_from_name_or_path("Skill", "/x/notes.md", 64), "skill");
  // The name has no usable characters and a Downloads folder isn't taken as a skill's name, so the
  // id is built as "skill-" plus twelve more characters, 18 in all.
  const auto hashed = capability_id_from_name_or_path("!!!", "/x/Downloads/SKILL.md", 64);
  EXPECT_EQ(hashed.size(), 18u);
  EXPECT_TRUE(hashed.starts_with("skill-"));
  EXPECT_EQ(capability_id_from_name_or_path("!!!", "/x/My Tool/SKILL.md", 64), "my-tool");
  // SKILL.md in any letter case takes its folder's name; other files use their own name without
  // the extension.
  EXPECT_EQ(derive_skill_name_from_path("/a/Review Kit/skill.md"), "Review Kit");
  EXPECT_EQ(derive_skill_name_from_path("/a/Desktop/SKILL.md"), "");
  EXPECT_EQ(derive_skill_name_from_path("/a/notes.md"), "notes");
}

TEST(Ids, FreeIdsAndNames) {
  // Numbering starts at 2 and takes the first free number. The second value is that number, or 0
  // when the wanted id was free as it stood.
  auto id = unique_id_among("my-skill", {"my-skill", "my-skill-2"}, 64);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->first, "my-skill-3");
  EXPECT_EQ(id->second, 3u);
  const std::string long_id(64, 'a');
  // The stem is cut to 62 letters so that "-2" still fits within 64.
  EXPECT_EQ(unique_id_among(long_id, {long_id}, 64)->first, std::string(62, 'a') + "-2");
  EXPECT_FALSE(unique_id_among("---", {"---"}, 64));
  EXPECT_EQ(unique_id_among("x", {}, 64)->second, 0u);
  // Names are compared without regard to case, so "server" blocks "Server".
  EXPECT_EQ(free_destination_name("Server", {"server"}, 4096), "Server (2)");
  // The suffix " (2)" takes four of the nine characters. The remaining five, "ab" and three
  // spaces, are trimmed to "ab".
  EXPECT_EQ(numbered_name("ab   cd", 2, 9), "ab (2)");
}

TEST(ProjectPaths, SlashFormAndSameness) {
  EXPECT_EQ(path_to_slash_string("C:\\vode\\app\\\\"), "C:/vode/app");
  // A drive root keeps its slash, as "/" does, while other paths lose trailing ones.
  EXPECT_EQ(path_to_slash_string("C:\\"), "C:/");
  EXPECT_EQ(path_to_slash_string("/"), "/");
  EXPECT_EQ(path_to_slash_string("   "), "");
  EXPECT_TRUE(same_project_path(" C:\\Vode\\App\\", "c:/vode/app"));
  // The comparison works on text alone: dot segments aren't resolved, so these two differ.
  EXPECT_FALSE(same_project_path("c:/vode/./app", "c:/vode/app"));
}

TEST(FrontMatter, Reads) {
  // A byte order mark is skipped, keys become lower case, and the blank line after the closing
  // fence isn't part of the body.
  auto fm = parse_front_matter("\xEF\xBB\xBF---\nName: X\n---\n\nBody");
  EXPECT_EQ(fm.fields.at("name"), "X");
  EXPECT_EQ(fm.body, "Body");
  EXPECT_TRUE(parse_front_matter("--- x\nname: a\n---\nb").fields.empty());
  // Without a closing fence nothing counts as front matter, and the whole text stays the body.
  auto open = parse_front_matter("---\nname: a\nbody");
  EXPECT_TRUE(open.fields.empty());
  EXPECT_EQ(open.body, "---\nname: a\nbody");
  // The folded value joins its indented lines with one space, skips the blank line, and ends at
  // the next unindented key.
  auto block = parse_front_matter("---\ndescription: >\n  one\n\n  two\nname: n\n---\n");
  EXPECT_EQ(block.fields.at("description"), "one two");
  EXPECT_EQ(block.fields.at("name"), "n");
  // Only the outer pair of quotes is removed, so the inner ones in `b` survive.
  auto quoted = parse_front_matter("---\na: \"x\"\nb: '\"y\"'\n---\n");
  EXPECT_EQ(quoted.fields.at("a"), "x");
  EXPECT_EQ(quoted.fields.at("b"), "\"y\"");
}

TEST(Levels, ModifiedAtShowsTheFewestExactFractionDigits) {
  // A file that can't be examined gives the epoch instead of an error.
  EXPECT_EQ(file_modified_at("/no/such/file"), "1970-01-01T00:00:00+00:00");
  test::TempDir dir;
  const std::string file = dir.path() + "/doc.md";
  test::write_all(file, "x");
  // The time is first cut to units of 100 ns, so 99 ns becomes zero and shows no fraction. What
  // remains is printed with three, six or nine digits, whichever is the fewest that loses nothing.
  const struct {
    long nanos;
    std::string text;
  } cases[] = {
      {0, "2024-05-01T09:03:07+00:00"},
      {500000000, "2024-05-01T09:03:07.500+00:00"},
      {123456000, "2024-05-01T09:03:07.123456+00:00"},
      {123456700, "2024-05-01T09:03:07.123456700+00:00"},
      {123456789, "2024-05-01T09:03:07.123456700+00:00"},  // 100 ns units
      {99, "2024-05-01T09:03:07+00:00"},
  };
  for (const auto& c : cases) {
    // The array holds access time first and modification time second; only the second matters
    // here.
    const struct timespec times[2] = {{1714554187, c.nanos}, {1714554187, c.nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(file_modified_at(file), c.text) << c.nanos;
  }
}

}  // namespace
}  // namespace host::agent_capabilities
