#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

namespace sfs = std::filesystem;

// A data folder as a host killed in the middle of its rewrites leaves it, plus files and links
// that look alike but are not the host's temporaries.
class LeftoverTemporaries : public HostFixture {
 protected:
  std::string data = tmp_ / "data";

  void plant(const std::string& relative) {
    sfs::create_directories(sfs::path(data + "/" + relative).parent_path());
    write_all(data + "/" + relative, "partial");
  }
  bool present(const std::string& relative) const {
    return sfs::symlink_status(data + "/" + relative).type() != sfs::file_type::not_found;
  }
};

TEST_F(LeftoverTemporaries, TheNextStartRemovesWhatAKilledHostLeft) {
  const std::string uuid = "0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3";
  const std::string sha = std::string(64, 'a');
  const std::string state = "config-sync/s3/6f1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3/";
  const std::vector<std::string> leftovers = {
      "sessions/s1.inflight.json.tmp",
      "sessions/s1.jsonl.tmp",
      "secrets/" + sha + ".bin.tmp-4242",
      "secrets/.machine-key.tmp-4242",
      "plugins/registry.json.tmp",
      "plugins/registry.json.bak.tmp-4242",
      "plugins/market/catalog.json.tmp-" + uuid,
      "plugins/market/packages/demo.hello-0.2.0.kivplug.tmp-" + uuid,
      state + ".pending.bin." + uuid + ".tmp",
      state + ".base.bin." + uuid + ".tmp",
      "review-changes/s1/snap-1/meta.json.tmp-4242-" + uuid,
      "user-memory-settings.v1.json.4242.tmp",
      // Today's shape, from a writer that no longer runs.
      "agent-capabilities/skills.json.tmp-2147483647-0123456789abcdef",
      "plugins/market/cache-meta.json.tmp-2147483647-fedcba9876543210",
      // Today's shape naming a pid that a live process has now (pids come round again): it
      // is a killed writer's all the same, as nobody holds it.
      "plugins/registry.json.tmp-1-0123456789abcdef",
      "plugins/cache/download/demo.hello-0.2.0.kivplug.tmp-" + std::to_string(::getpid()) + "-0123456789abcdef",
      "memory/.style.md.4242.tmp",
      "memory/style.md.tmp-" + std::to_string(::getpid()) + "-0123456789abcdef",
  };
  // A writer that still runs (another host on the same folder) holds its temporary locked.
  const std::string held = "plugins/registry.json.tmp-2147483647-fedcba9876543210";
  const std::vector<std::string> kept = {
      held,
      // Files of the user and of plug-ins, and names that only look like temporaries.
      "plugins/installed/acme/notes.json.tmp-4242",
      "plugins/data/acme/.pending.bin." + uuid + ".tmp",
      "memory/notes.md.tmp-4242",
      "sessions/notes.tmp",
      "sessions/s1.jsonl.tmp-x",
      "plugins/market/readme.tmp-abc",
      "secrets/key.tmp-",
  };
  for (const auto& name : leftovers) plant(name);
  for (const auto& name : kept) plant(name);
  const int writer = ::open((data + "/" + held).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  // Links are never followed, nor removed: a link under a temporary's name, and a folder
  // of a sync state that is a link to a folder outside.
  const std::string outside = tmp_ / "outside";
  sfs::create_directories(outside);
  write_all(outside + "/.pending.bin." + uuid + ".tmp", "theirs");
  write_all(outside + "/target", "theirs");
  sfs::create_symlink(outside + "/target", data + "/sessions/s2.inflight.json.tmp");
  sfs::create_symlink(outside, data + "/config-sync/s3/7f1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3");

  start_host(data);
  for (const auto& name : leftovers) EXPECT_FALSE(present(name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(present(name)) << name;
  EXPECT_TRUE(sfs::is_symlink(data + "/sessions/s2.inflight.json.tmp"));
  EXPECT_EQ(read_all(outside + "/target"), "theirs");
  EXPECT_EQ(read_all(outside + "/.pending.bin." + uuid + ".tmp"), "theirs");
  ::close(writer);
}

}  // namespace
}  // namespace host::test
