#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "core/fs/faulty_fs.hpp"
#include "support/temp_dir.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace host::user_skills {
namespace {

namespace sfs = std::filesystem;
using agent_capabilities::kSkillsKind;

// A global level of its own, with a stale off switch for "ghost": a complete listing drops it,
// an incomplete one keeps it.
struct Level {
  test::TempDir data, agents;
  State state = agent_capabilities::load_capability_state(data.path());
  std::string skills = agents.path() + "/skills";

  Level() {
    ::setenv("YORL_VODE_AGENTS_DIR", agents.path().c_str(), 1);
    sfs::create_directories(skills);
    EXPECT_TRUE(agent_capabilities::set_enabled_state(state.skills, kSkillsKind, CapabilityLevel::global, "ghost",
                                                      std::nullopt, false));
  }
  ~Level() { ::unsetenv("YORL_VODE_AGENTS_DIR"); }
  void write(const std::string& relative, const std::string& text) {
    sfs::create_directories(sfs::path(skills + "/" + relative).parent_path());
    test::write_all(skills + "/" + relative, text);
  }
  std::vector<records::UserSkill> list(fs::Filesystem& fs = fs::real()) {
    auto listed = list_skills(state, CapabilityLevel::global, std::nullopt, std::nullopt, fs);
    EXPECT_TRUE(listed) << listed.error().message;
    return listed ? *listed : std::vector<records::UserSkill>{};
  }
  bool complete() const {
    return agent_capabilities::is_enabled(state.skills, kSkillsKind, CapabilityLevel::global, "ghost", std::nullopt);
  }
};

std::string sized(std::string head, std::size_t bytes) {
  while (head.size() < bytes) head += "Steps to follow.\n";
  head.resize(bytes);
  return head;
}

// One document alone in a level: whether it lists, under which name and description, and
// whether the listing stays complete.
TEST(SkillListing, OneDocumentOfEachShape) {
  const std::string big_header = [] {
    std::string h = "---\nname: Long Header\n";
    for (int i = 0; i < 3000; ++i) h += "key" + std::to_string(i) + ": value " + std::to_string(i) + "\n";
    return h + "description: after many keys\n---\nBody\n";
  }();
  const struct {
    std::string label, relative, text;
    std::optional<std::string> name, description;
    bool complete;
  } cases[] = {
      {"front matter", "review.md", "---\nname: Code Review\ndescription: checks\n---\n\nSteps\n", "Code Review",
       "checks", true},
      {"no front matter", "plain.md", "Just steps\n", "plain", std::nullopt, true},
      {"CRLF lines", "crlf.md", "---\r\nname: Crlf Skill\r\ndescription: d\r\n---\r\nBody\r\n", "Crlf Skill", "d", true},
      {"byte order mark", "bom.md", "\xEF\xBB\xBF---\nname: Bom\n---\nBody", "Bom", std::nullopt, true},
      {"unterminated front matter", "open.md", "---\nname: Open\ndescription: never closed\nBody\n", "open",
       std::nullopt, true},
      {"front matter only", "empty.md", "---\nname: Empty\n---\n \n\t\n", std::nullopt, std::nullopt, true},
      {"blank name", "blank-name.md", "---\nname:\n---\nBody", "blank-name", std::nullopt, true},
      {"quoted values and a folded block", "quoted.md",
       "---\nname: \"Quoted\"\ndescription: >\n  folded\n  lines\n---\nBody", "Quoted", "folded lines", true},
      {"huge front matter", "long.md", big_header, "Long Header", "after many keys", true},
      {"long name and description cut", "cut.md",
       "---\nname: " + std::string(130, 'n') + "\ndescription: " + std::string(450, 'd') + "\n---\nBody",
       std::string(120, 'n'), std::string(400, 'd'), true},
      {"folder document without a name", "deploy-kit/SKILL.md", "Steps", "deploy-kit", std::nullopt, true},
      {"document in a generic folder", "tmp/SKILL.md", "Steps", std::nullopt, std::nullopt, true},
      {"upper-case extension", "LOUD.MD", "---\nname: Loud\n---\nBody", "Loud", std::nullopt, true},
      {"text file", "notes.txt", "---\nname: Notes\n---\nBody", std::nullopt, std::nullopt, true},
      {"folder without SKILL.md", "kit/readme.md", "---\nname: Kit\n---\nBody", std::nullopt, std::nullopt, true},
      {"131072 bytes", "max.md", sized("---\nname: Max\n---\n", 131072), "Max", std::nullopt, true},
      {"131073 bytes", "over.md", sized("---\nname: Over\n---\n", 131073), std::nullopt, std::nullopt, false},
      {"non-UTF-8 body end", "latin.md", sized("---\nname: Latin\n---\n", 100000) + "caf\xE9", std::nullopt,
       std::nullopt, false},
      {"non-UTF-8 name", "bad-name.md", "---\nname: caf\xE9\n---\nBody", std::nullopt, std::nullopt, false},
      {"sequence cut by the end", "cut-end.md", "---\nname: Cut\n---\nBody \xE2\x80", std::nullopt, std::nullopt,
       false},
      {"non-UTF-8 file name", "caf\xE9.md", "---\nname: Cafe\n---\nBody", "Cafe", std::nullopt, true},
      {"non-UTF-8 file name without a name", "caf\xE9-2.md", "Body", "skill", std::nullopt, true},
  };
  // The second listing takes what the first learnt of a settled file, and must tell the same.
  for (const auto& c : cases) {
    Level level;
    level.state.skill_documents = agent_capabilities::DocumentMemo(0);
    level.write(c.relative, c.text);
    for (const char* pass : {" (read)", " (remembered)"}) {
      const std::string label = c.label + pass;
      const auto listed = level.list();
      EXPECT_EQ(level.complete(), c.complete) << label;
      if (!c.name) {
        EXPECT_TRUE(listed.empty()) << label;
        continue;
      }
      ASSERT_EQ(listed.size(), 1u) << label;
      EXPECT_EQ(listed[0].name, *c.name) << label;
      EXPECT_EQ(listed[0].description, c.description) << label;
      EXPECT_EQ(listed[0].sizeBytes, c.text.size()) << label;
      EXPECT_EQ(listed[0].path, base::path_text(level.skills + "/" + c.relative)) << label;
    }
  }
}

// A settled level lists from one look at each file: a document is read again once its file
// changes in any way, the level forgets what its folder no longer holds, and a fresh file or a
// caller that takes the texts always reads.
TEST(SkillListing, ASettledDocumentIsReadAgainOnlyOnceItChanges) {
  Level level;
  level.state.skill_documents = agent_capabilities::DocumentMemo(0);
  level.write("a.md", "---\nname: Alpha\n---\nBody");
  level.write("b/SKILL.md", "---\nname: Beta\n---\nBody");
  level.write("c.md", "---\nname: Gamma\n---\n");  // no body: read, but no skill
  fs::FaultyFilesystem faulty;
  auto listing = [&] {
    std::string out;
    for (const auto& s : level.list(faulty)) out += s.name + ":" + std::to_string(s.sizeBytes) + " ";
    return out;
  };
  auto reads = [&, seen = 0]() mutable {
    const int now = faulty.calls(fs::Op::Read), read = now - seen;
    seen = now;
    return read;
  };
  EXPECT_EQ(listing(), "Alpha:24 Beta:23 ");
  EXPECT_EQ(reads(), 3);
  EXPECT_EQ(listing(), "Alpha:24 Beta:23 ");
  EXPECT_EQ(reads(), 0);

  // A change time moves on at the file system's clock tick; the memo only keeps a file that
  // changed some seconds before, and this one keeps every file.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  level.write("a.md", "---\nname: Delta\n---\nBody");  // the same size, in place
  EXPECT_EQ(listing(), "Beta:23 Delta:24 ");
  EXPECT_EQ(reads(), 1);
  test::write_all(level.skills + "/b/SKILL.md.tmp", "---\nname: Zeta\n---\nBody");
  sfs::rename(level.skills + "/b/SKILL.md.tmp", level.skills + "/b/SKILL.md");  // another file, the same size
  EXPECT_EQ(listing(), "Delta:24 Zeta:23 ");
  EXPECT_EQ(reads(), 1);
  sfs::remove(level.skills + "/c.md");
  EXPECT_EQ(listing(), "Delta:24 Zeta:23 ");
  EXPECT_EQ(reads(), 0);

  auto taken = list_skill_documents(level.state, CapabilityLevel::global, std::nullopt, std::nullopt,
                                    [](const records::UserSkill&, std::string_view, std::size_t, std::size_t) {
                                      return std::size_t{0};
                                    },
                                    faulty);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->size(), 2u);
  EXPECT_EQ(reads(), 2);

  level.state.skill_documents = agent_capabilities::DocumentMemo();  // files written just now
  EXPECT_EQ(listing(), "Delta:24 Zeta:23 ");
  EXPECT_EQ(listing(), "Delta:24 Zeta:23 ");
  EXPECT_EQ(reads(), 4);
}

TEST(SkillListing, FirstPathKeepsAnIdAndNamesSortCaseBlind) {
  Level level;
  level.write("b-review.md", "---\nname: review\n---\nSecond");
  level.write("a-review.md", "---\nname: Review\n---\nFirst");
  level.write("zeta/SKILL.md", "---\nname: alpha\n---\nBody");
  level.write("Beta.md", "Body");
  const auto listed = level.list();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : listed) got.emplace_back(s.id, s.name);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"alpha", "alpha"}, {"beta", "Beta"}, {"review", "Review"}}));
  EXPECT_EQ(listed[2].path, level.skills + "/a-review.md");
  EXPECT_TRUE(level.complete());
}

// Links are followed to files and folders; a FIFO or a folder named like a document is never read.
TEST(SkillListing, LinksAreFollowedAndSpecialFilesPassedOver) {
  Level level;
  test::TempDir elsewhere;
  test::write_all(elsewhere.path() + "/linked.md", "---\nname: Linked File\n---\nBody");
  sfs::create_directories(elsewhere.path() + "/pack");
  test::write_all(elsewhere.path() + "/pack/SKILL.md", "---\nname: Linked Folder\n---\nBody");
  sfs::create_symlink(elsewhere.path() + "/linked.md", level.skills + "/linked.md");
  sfs::create_symlink(elsewhere.path() + "/pack", level.skills + "/pack");
  sfs::create_symlink(elsewhere.path() + "/gone.md", level.skills + "/dangling.md");
  level.write("in-folder.md/SKILL.md", "---\nname: Folder Named Md\n---\nBody");
  sfs::create_directories(level.skills + "/piped");
  ASSERT_EQ(::mkfifo((level.skills + "/piped/SKILL.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((level.skills + "/fifo.md").c_str(), 0600), 0);
  std::vector<std::string> names;
  for (const auto& s : level.list()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Folder Named Md", "Linked File", "Linked Folder"}));
  EXPECT_TRUE(level.complete());
}

TEST(SkillListing, AReadFailureLeavesTheDocumentOutAndTheStateAlone) {
  Level level;
  level.write("one.md", "---\nname: One\n---\nBody");
  level.write("two.md", "---\nname: Two\n---\nBody");
  fs::FaultyFilesystem faulty;
  faulty.fail(fs::Op::Read, 2);
  const auto listed = level.list(faulty);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "One");
  EXPECT_FALSE(level.complete());
  level.list();
  EXPECT_TRUE(level.complete());
}

// A document written while the level is listed is read whole or not at all, never torn.
TEST(SkillListing, ADocumentRewrittenMeanwhileListsWhole) {
  Level level;
  const std::string a = sized("---\nname: Alpha\n---\n", 60000), b = sized("---\nname: Beta\n---\n", 90000);
  level.write("doc.md", a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      test::write_all(level.skills + "/doc.md.tmp", i % 2 ? a : b);
      sfs::rename(level.skills + "/doc.md.tmp", level.skills + "/doc.md");
    }
  });
  for (int i = 0; i < 200; ++i) {
    for (const auto& s : level.list()) {
      const bool whole = (s.name == "Alpha" && s.sizeBytes == a.size()) || (s.name == "Beta" && s.sizeBytes == b.size());
      EXPECT_TRUE(whole) << s.name << " " << s.sizeBytes;
    }
  }
  stop = true;
  writer.join();
}

// A level large enough to be read on several threads lists as a single reader would list it:
// the first path keeps a repeated id, a document that is not UTF-8 leaves the level
// incomplete, and each taken body is that of the document its skill was made from.
TEST(SkillListing, ALargeLevelReadOnSeveralThreadsListsInPathOrder) {
  Level level;
  constexpr int kDocuments = 48;
  constexpr std::size_t kBytes = 100 * 1024;
  for (int i = 0; i < kDocuments; ++i) {
    const std::string n = std::to_string(i);
    // Every eighth repeats the name of the one before it, under a later path.
    const std::string name = i % 8 == 7 ? "Skill " + std::to_string(i - 1) : "Skill " + n;
    level.write("s" + std::string(i < 10 ? "0" : "") + n + "/SKILL.md", sized("---\nname: " + name + "\n---\n" + n + "\n", kBytes));
  }
  level.write("s20/SKILL.md", sized("---\nname: Bad\n---\n\xff", kBytes));

  std::mutex mutex;
  std::map<std::size_t, std::pair<std::string, std::string>> taken;  // by answer: path, body's first line
  auto listed = list_skill_documents(
      level.state, CapabilityLevel::global, std::nullopt, std::nullopt,
      [&](const records::UserSkill& skill, std::string_view text, std::size_t at, std::size_t size) {
        std::lock_guard lock(mutex);
        const std::string_view body = text.substr(at, size);
        taken[taken.size()] = {skill.path, std::string(body.substr(0, body.find('\n')))};
        return taken.size() - 1;
      });
  ASSERT_TRUE(listed) << listed.error().message;
  std::set<std::string> expected, got;
  for (int i = 0; i < kDocuments; ++i)
    if (i % 8 != 7 && i != 20) expected.insert("Skill " + std::to_string(i));
  for (const auto& document : *listed) {
    const auto& skill = document.skill;
    got.insert(skill.name);
    EXPECT_EQ(skill.sizeBytes, kBytes) << skill.name;
    ASSERT_TRUE(taken.count(document.taken)) << skill.name;
    const auto& [path, first_line] = taken[document.taken];
    EXPECT_EQ(path, skill.path);
    // The body starts with the number of the document's folder: the earlier of a repeated pair.
    EXPECT_EQ("Skill " + first_line, skill.name);
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(level.complete());
  EXPECT_EQ(level.list().size(), expected.size());
}

// Read on several threads, each skill still gets its own group and switch, and the level lists
// by name whatever the case, then by id.
TEST(SkillListing, ALargeLevelKeepsEachSkillsGroupAndSwitchInNameOrder) {
  Level level;
  constexpr int kDocuments = 40;
  std::map<std::string, std::pair<std::optional<std::string>, bool>> expected;  // by id: group, enabled
  std::vector<std::string> names;
  for (int i = 0; i < kDocuments; ++i) {
    const std::string n = std::to_string(i);
    // Paths run one way, names the other, with the case changing from one to the next.
    const std::string name = std::string(i % 2 ? "Task " : "task ") + std::to_string(kDocuments - i) + "x";
    level.write("p" + std::string(i < 10 ? "0" : "") + n + ".md", sized("---\nname: " + name + "\n---\nBody\n", 4096));
    names.push_back(name);
  }
  int k = 0;
  for (const auto& s : level.list()) {
    std::optional<std::string> group;
    if (k % 3 == 0) group = "G" + s.id;
    const bool enabled = k++ % 2 == 0;
    ASSERT_TRUE(agent_capabilities::set_skill_group(level.state.skill_groups, CapabilityLevel::global, s.id,
                                                    std::nullopt, group));
    ASSERT_TRUE(agent_capabilities::set_enabled_state(level.state.skills, kSkillsKind, CapabilityLevel::global, s.id,
                                                      std::nullopt, enabled));
    expected[s.id] = {group, enabled};
  }
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kDocuments));

  const auto listed = level.list();
  ASSERT_EQ(listed.size(), expected.size());
  std::vector<std::string> got_names;
  for (const auto& s : listed) {
    got_names.push_back(s.name);
    EXPECT_EQ(s.group, expected.at(s.id).first) << s.id;
    EXPECT_EQ(s.enabled, expected.at(s.id).second) << s.id;
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return base::lower_full(a) < base::lower_full(b);
  });
  EXPECT_EQ(got_names, names);
}

}  // namespace
}  // namespace host::user_skills
