/*
 * Runs the host program with --relocate-data on a copied data folder and checks what is rewritten,
 * what stays as it was, and that a host then works from the copy. The tests that move data keep
 * one order: run a host on the old folder, end it, copy the folder with cp -a, relocate, and start
 * a host on the copy. Ending the host before the copy matters, because its database and files must
 * be at rest. Snapshots taken around a run show that the old folder does not change.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "blackbox/host_fixture.hpp"
#include "support/wait_file.hpp"

namespace host::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// Every file below a folder with its bytes, by relative path.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // The map is sorted by path, so two snapshots compare equal whatever order the directory is read
  // in. Empty folders do not show up in it.
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[stdfs::relative(e.path(), root).string()] = read_all(e.path().string());
  return out;
}

std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The query stands in double quotes for the shell, so it may contain single quotes but no double
// quotes, dollar signs or backquotes. The final newline is kept, hence the "\n" in the expected
// values.
std::string sql(const std::string& db, const std::string& query) {
  return sh("sqlite3 '" + db + "' \"" + query + "\"");
}

// Replacing a file by renaming another over it gives the path a new inode, so an unchanged number
// shows that the file was not replaced.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// Wakes when a file is renamed into a folder: a run's first finished rewrite there.
class RenameWatch {
 public:
  // Events are queued from here on, so the watch has to exist before the process that it observes;
  // a rename that happens before wait() is called still counts.
  explicit RenameWatch(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~RenameWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The destructor closes the descriptor, so a copy would close it a second time.
  RenameWatch(const RenameWatch&) = delete;
  RenameWatch& operator=(const RenameWatch&) = delete;
  // Returns false on a timeout and also when inotify could not be set up. The event is not read,
  // so further calls return true at once.
  bool wait(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  int fd_;
};

class Relocation : public HostFixture {
 protected:
  // Only the two paths are set here; each test starts a host itself when it needs one.
  void SetUp() override {
    old_ = tmp_ / "old";
    copy_ = tmp_ / "copy";
  }
  // Without args this is the regular call with both folders. Output on stdout fails the test, and
  // the exit code is returned for the caller to judge.
  int relocate(std::string* err = nullptr, std::vector<std::string> args = {}) {
    if (args.empty()) args = {"--relocate-data", old_, copy_};
    HostProcess p(HostOptions{{}, args, {}});
    p.close_stdin();
    const int code = p.wait(std::chrono::seconds(180));
    EXPECT_FALSE(p.read_line(std::chrono::milliseconds(100))) << "nothing on stdout";
    if (err) *err = p.stderr_text();
    return code;
  }
  std::string old_, copy_;
};

TEST_F(Relocation, TheCopyWorksOnItsOwnAndTheOldFolderStays) {
  stdfs::create_directories(old_ + "/proj");
  start_host(old_);
  ASSERT_TRUE(call("projects.create", {{"path", old_ + "/proj"}}).contains("result"));
  ASSERT_TRUE(call("project.memory.set", {{"path", old_ + "/proj"}, {"content", "remember"}}).contains("result"));
  const std::string moved = result("session.create", {{"projectPath", old_ + "/proj"}})["session"]["id"];
  const std::string plain = result("session.create")["session"]["id"];
  // The answer from before the move, with the one project path changed by hand, is what the moved
  // host must return later; everything else in it has to survive unchanged.
  auto sessions = result("session.list");
  for (auto& s : sessions["sessions"])
    if (s["id"] == moved) s["projectPath"] = copy_ + "/proj";
  host_->close_stdin();
  ASSERT_EQ(host_->wait(), 0);
  host_.reset();
  // A tool call line that names a file in the data folder, and a command that mentions it.
  stdfs::create_directories(old_ + "/sessions");
  write_all(old_ + "/sessions/" + moved + ".jsonl", R"({"command":"cat )" + old_ + R"(/proj/a","inlinePath":")" + old_ +
                                                        R"(/proj/a","path":")" + old_ + "/proj/a\"}\n");
  write_all(old_ + "/sessions/" + plain + ".jsonl", "{\"cwd\":\"/elsewhere\"}\n");
  ASSERT_EQ(std::system(("cp -a '" + old_ + "' '" + copy_ + "'").c_str()), 0);
  const auto before = snapshot(old_);
  const std::string plain_transcript = copy_ + "/sessions/" + plain + ".jsonl";
  // This transcript names nothing in the data folder, so the run has no reason to replace it and
  // the inode must be the same afterwards.
  const ino_t plain_inode = inode_of(plain_transcript);

  std::string err;
  ASSERT_EQ(relocate(&err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(snapshot(old_), before);
  const std::string db = copy_ + "/kiv.sqlite";
  EXPECT_EQ(sql(db, "SELECT path FROM projects"), copy_ + "/proj\n");
  EXPECT_EQ(sql(db, "SELECT key FROM kv WHERE ns = 'projectMemory'"), copy_ + "/proj\n");
  const std::string transcript = read_all(copy_ + "/sessions/" + moved + ".jsonl");
  // Only the path member moves to the new folder; inlinePath and the text of the command keep the
  // old one.
  EXPECT_NE(transcript.find(R"("path":")" + copy_ + "/proj/a\""), std::string::npos) << transcript;
  EXPECT_NE(transcript.find(R"("inlinePath":")" + old_ + "/proj/a\""), std::string::npos);
  EXPECT_NE(transcript.find("cat " + old_ + "/proj/a"), std::string::npos);
  EXPECT_EQ(inode_of(plain_transcript), plain_inode);

  start_host(copy_);
  EXPECT_EQ(result("session.list"), sessions);
  EXPECT_EQ(result("projects.list")["projects"][0]["path"], copy_ + "/proj");
}

// The samples' catalog names its packages by file:// address inside the data folder: after a
// move they install from the copy as before. A temporary of a killed run is gone at start.
TEST_F(Relocation, TheSamplesInstallFromTheMovedFolder) {
  start_host(old_);
  // The running host puts the catalog there, and ending it earlier would leave the copy without
  // one.
  ASSERT_TRUE(wait_for_file(old_ + "/plugins/market/catalog.json"));
  host_->close_stdin();
  ASSERT_EQ(host_->wait(), 0);
  host_.reset();
  ASSERT_EQ(std::system(("cp -a '" + old_ + "' '" + copy_ + "'").c_str()), 0);
  std::string err;
  ASSERT_EQ(relocate(&err), 0) << err;
  // The file is written after the relocation has ended, so its removal below is the work of the
  // starting host.
  const std::string leftover = copy_ + "/plugins/registry.relocate-0b8e6c1e-2f4a-4c3b-9d1e-5a6b7c8d9e0f";
  write_all(leftover, "[]");

  start_host(copy_);
  EXPECT_FALSE(stdfs::exists(leftover));
  for (const char* id : {"demo.hello", "demo.workspace-notes"}) {
    // The request is sent by hand so that the loop can pass over lines without an id. If the
    // output ends first, installed stays null and the assertion below fails.
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "market.install"}, {"params", {{"id", id}}}});
    json installed;
    while (auto line = host_->read_json())  // progress notifications come first
      if (line->contains("id")) {
        installed = *line;
        break;
      }
    ASSERT_TRUE(installed.contains("result")) << installed.dump();
    EXPECT_EQ(installed["result"]["result"]["plugin"]["id"], id);
    EXPECT_TRUE(stdfs::exists(copy_ + "/plugins/installed/" + id + "/manifest.json"));
  }
}

TEST_F(Relocation, AWrongCallIsRefusedWithTheUsage) {
  std::string err;
  EXPECT_EQ(relocate(&err, {"--relocate-data", "/only-one"}), 1);
  EXPECT_EQ(err, "Error: usage: yorl-work-host-core --relocate-data <old-root> <copied-root>\n");
}

TEST_F(Relocation, AKilledRunLeavesWholeFilesAndASecondRunFinishes) {
  start_host(old_);
  host_->close_stdin();
  ASSERT_EQ(host_->wait(), 0);
  host_.reset();
  // Enough transcripts that the run is still going when it is killed.
  const int files = 300;
  stdfs::create_directories(old_ + "/sessions");
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "{\"path\":\"" + old_ + "/scratch/f" + std::to_string(i) + "\"}\n";
  for (int f = 0; f < files; ++f) write_all(old_ + "/sessions/s" + std::to_string(f) + ".jsonl", lines);
  ASSERT_EQ(std::system(("cp -a '" + old_ + "' '" + copy_ + "'").c_str()), 0);
  const auto before = snapshot(old_);
  std::string moved_lines = lines;
  // Builds the expected text by swapping each old path for the new one. Stepping on by the length
  // of the inserted path keeps the search from looking into what was just written.
  for (std::size_t at = 0; (at = moved_lines.find(old_, at)) != std::string::npos; at += copy_.size())
    moved_lines.replace(at, old_.size(), copy_);

  {
    // The watch is created before the process, since otherwise the first rename could be missed.
    RenameWatch first_file(copy_ + "/sessions");
    HostProcess p(HostOptions{{}, {"--relocate-data", old_, copy_}, {}});
    ASSERT_TRUE(first_file.wait(std::chrono::seconds(120))) << "no transcript was rewritten";
  }  // killed with SIGKILL here, after its first rewritten transcript
  int whole_new = 0;
  // Each transcript must be wholly old or wholly new, as a mixture would mean that a file was
  // written in place. Other names, such as a temporary left by the killed run, are passed over.
  for (const auto& [name, bytes] : snapshot(copy_ + "/sessions")) {
    if (!name.ends_with(".jsonl")) continue;
    if (bytes == moved_lines) {
      ++whole_new;
    } else {
      EXPECT_EQ(bytes, lines) << name << " is neither old nor new";
    }
  }
  // If all 300 were new, the kill came too late and the test would show nothing about an
  // interrupted run.
  EXPECT_LT(whole_new, files) << "the run ended before it was killed";
  EXPECT_EQ(snapshot(old_), before);
  start_host(old_);
  host_.reset();

  // This run meets moved and unmoved transcripts side by side and has to bring both to the same
  // text, without changing the finished ones again.
  ASSERT_EQ(relocate(), 0);
  for (int f = 0; f < files; ++f)
    EXPECT_EQ(read_all(copy_ + "/sessions/s" + std::to_string(f) + ".jsonl"), moved_lines) << f;
}

}  // namespace
}  // namespace host::test
