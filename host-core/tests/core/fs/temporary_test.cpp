#include "core/fs/temporary.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace host::fs {
namespace {

namespace sfs = std::filesystem;
using test::read_all;
using test::TempDir;
using test::write_all;

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : sfs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// Whether some open file holds the advisory lock of `path`.
bool held(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// A file this process keeps locked, as a live writer does, for as long as the object lives.
struct Held {
  int fd;
  explicit Held(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) { ::flock(fd, LOCK_EX); }
  ~Held() { ::close(fd); }
};

TEST(Temporary, EachWriteHasANameOfItsOwnThatTellsItsWriter) {
  const std::string a = temporary_path("/d/catalog.json");
  const std::string b = temporary_path("/d/catalog.json");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("/d/catalog.json.tmp-" + std::to_string(::getpid()) + "-")) << a;
  EXPECT_EQ(temporary_writer(sfs::path(a).filename().string()), ::getpid());

  // A name at the limit is cut, never inside a character, and keeps the shape.
  std::string accents;
  for (int i = 0; i < 125; ++i) accents += "\xC3\xA9";
  for (const std::string lead : {"", "n"}) {
    const std::string name = sfs::path(temporary_path("/d/" + lead + accents)).filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(temporary_writer(name)) << name;
    const std::size_t kept = name.find(".tmp-") - lead.size();
    EXPECT_EQ(kept % 2, 0u) << "cut inside a character: " << name;
  }

  const std::pair<const char*, bool> shapes[] = {
      {"x.tmp-12-0123456789abcdef", true},  {".tmp-12-0123456789abcdef", false}, {"x.tmp-12-0123456789ABCDEF", false},
      {"x.tmp-012-0123456789abcdef", false}, {"x.tmp--0123456789abcdef", false}, {"x.tmp-12-0123456789abcde", false},
      {"x.tmp-12", false},                  {"x.tmp-1a-0123456789abcdef", false},
  };
  for (const auto& [name, temporary] : shapes) EXPECT_EQ(temporary_writer(name).has_value(), temporary) << name;
}

// Two writers of one file at once: each write lands whole, none fails, none leaves a temporary.
TEST(Temporary, WritersOfOneFileNeverMeet) {
  TempDir dir;
  const std::string path = dir / "catalog.json";
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      const std::string text(100'000, static_cast<char>('a' + w));
      for (int i = 0; i < 50; ++i)
        if (!atomic_write(real(), path, text)) ++failures;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string text = read_all(path);
  EXPECT_EQ(text.size(), 100'000u);
  EXPECT_EQ(text.find_first_not_of(text.front()), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"catalog.json"});
}

// The writer holds its temporary locked from creation until the object goes, past close(): the
// rename comes after close().
TEST(Temporary, TheWriterHoldsItsTemporaryUntilItIsDone) {
  TempDir dir;
  auto tmp = create_temporary(real(), dir / "catalog.json");
  ASSERT_TRUE(tmp) << tmp.error().chain();
  EXPECT_TRUE(held(tmp->path));
  ASSERT_TRUE(tmp->file->close());
  EXPECT_TRUE(held(tmp->path));
  EXPECT_EQ(sweep_temporaries(real(), dir.path(), ""), 0u);
  EXPECT_TRUE(sfs::exists(tmp->path));
  const std::string path = tmp->path;
  tmp->file.reset();
  EXPECT_FALSE(held(path));
  EXPECT_EQ(sweep_temporaries(real(), dir.path(), ""), 1u);
  EXPECT_FALSE(sfs::exists(path));
}

TEST(Temporary, TheSweepTakesWhatNobodyHolds) {
  TempDir dir;
  const std::string own = std::to_string(::getpid());
  const std::vector<std::string> gone = {
      "a.json.tmp-2147483647-0123456789abcdef",  // its writer no longer runs
      "b.json.tmp-" + own + "-0123456789abcdef",  // a live process has the pid, but holds nothing
      "c.json.old-shape",                         // what `older` recognises
      "d.json.tmp-1-0123456789abcdef",            // the same with another live pid
  };
  const std::vector<std::string> kept = {
      "e.json.tmp-2147483647",  // no shape at all
      "f.json",
      "k.json.tmp-2147483647-0123456789abcdef",  // held by a writer, whatever pid it names
      "l.json.old-shape",
  };
  for (const auto& n : gone) write_all(dir / n, "x");
  for (const auto& n : kept) write_all(dir / n, "x");
  const Held writer(dir / "k.json.tmp-2147483647-0123456789abcdef");
  const Held older_writer(dir / "l.json.old-shape");
  // Links and folders are never removed, whatever their names.
  write_all(dir / "target", "theirs");
  sfs::create_symlink(dir / "target", dir / "g.json.tmp-2147483647-0123456789abcdef");
  sfs::create_directory(dir / "h.json.tmp-2147483647-0123456789abcdef");
  const auto older = [](std::string_view name) { return name.ends_with(".old-shape"); };
  EXPECT_EQ(sweep_temporaries(real(), dir.path(), "", older), gone.size());
  std::set<std::string> left(kept.begin(), kept.end());
  left.insert({"target", "g.json.tmp-2147483647-0123456789abcdef", "h.json.tmp-2147483647-0123456789abcdef"});
  EXPECT_EQ(names_in(dir.path()), left);

  // A folder reached through a link is not entered.
  sfs::create_directories(dir / "real/sub");
  write_all(dir / "real/sub/i.tmp-2147483647-0123456789abcdef", "x");
  sfs::create_directory_symlink(dir / "real", dir / "linked");
  EXPECT_EQ(sweep_temporaries(real(), dir.path(), "linked/sub"), 0u);
  EXPECT_TRUE(sfs::exists(dir / "real/sub/i.tmp-2147483647-0123456789abcdef"));
  EXPECT_EQ(sweep_temporaries(real(), dir.path(), "real/sub"), 1u);
}

}  // namespace
}  // namespace host::fs
