/*
 * Simulates a process dying at each filesystem call of a plug-in install and checks what the next
 * start finds. A wrapper around the real filesystem lets a set number of calls through and fails
 * the rest; the test raises that number from 0 until an install gets by without a refusal. After
 * each attempt the plug-ins are initialised again on the same data folder, and the registry is
 * compared with the files on disk.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "domain/plugins/install/install.hpp"
#include "domain/plugins/package/package.hpp"
#include "support/temp_dir.hpp"

namespace host::test {
namespace {

namespace install = plugins::install;
namespace stdfs = std::filesystem;
using nlohmann::json;

// The real filesystem until `budget` calls have gone through; every later call fails, as if
// the process had died right there: nothing after that point reaches the disk.
class DyingFilesystem final : public fs::Filesystem {
 public:
  explicit DyingFilesystem(int budget) : left_(budget) {}
  // True once a call has been refused. A budget that exactly covers the install ends at 0 and
  // counts as survived: with a budget of 2, two calls leave 0 and a third makes it -1.
  bool died() const { return left_ < 0; }

  Result<std::string> read_file(const std::string& p, bool f) override { return go() ? real_.read_file(p, f) : dead(); }
  Result<std::string> read_range(const std::string& p, std::uint64_t o, std::uint64_t n) override {
    return go() ? real_.read_range(p, o, n) : dead();
  }
  // The real file is handed out as it is, so its own writes take nothing from the budget; the kill
  // points are the calls of this class.
  Result<std::unique_ptr<fs::WritableFile>> open_write(const std::string& p, bool t, bool f) override {
    return go() ? real_.open_write(p, t, f) : dead();
  }
  Status truncate(const std::string& p, std::uint64_t n) override { return go() ? real_.truncate(p, n) : dead(); }
  Status rename(const std::string& a, const std::string& b) override { return go() ? real_.rename(a, b) : dead(); }
  Status unlink(const std::string& p) override { return go() ? real_.unlink(p) : dead(); }
  Status remove_dir(const std::string& p) override { return go() ? real_.remove_dir(p) : dead(); }
  Status mkdir(const std::string& p) override { return go() ? real_.mkdir(p) : dead(); }
  Status sync_dir(const std::string& p) override { return go() ? real_.sync_dir(p) : dead(); }
  Result<std::vector<fs::DirEntry>> list_dir(const std::string& p) override { return go() ? real_.list_dir(p) : dead(); }
  // There is no error to return here, so a refused stat answers with a default FileInfo.
  fs::FileInfo stat(const std::string& p, bool f) override { return go() ? real_.stat(p, f) : fs::FileInfo{}; }
  Result<std::unique_ptr<fs::ReadableFile>> open_read(const std::string& p, bool f) override {
    return go() ? real_.open_read(p, f) : dead();
  }
  Result<std::unique_ptr<fs::WritableFile>> create_new(const std::string& p) override {
    return go() ? real_.create_new(p) : dead();
  }
  Result<std::string> canonical(const std::string& p) override { return go() ? real_.canonical(p) : dead(); }
  // Removing a whole tree costs one step: it is either passed on entirely or not begun.
  Status remove_tree(const std::string& p) override { return go() ? real_.remove_tree(p) : dead(); }
  Status set_mode(const std::string& p, unsigned m) override { return go() ? real_.set_mode(p, m) : dead(); }
  Status link(const std::string& a, const std::string& b) override { return go() ? real_.link(a, b) : dead(); }
  Result<std::string> read_link(const std::string& p) override { return go() ? real_.read_link(p) : dead(); }
  Status symlink(const std::string& t, const std::string& p) override { return go() ? real_.symlink(t, p) : dead(); }

 private:
  // Uses up one step per call, so each override must ask exactly once. With a budget of 0 the
  // first call is already refused.
  bool go() { return --left_ >= 0; }
  // A bare std::unexpected converts to any Result<T> and to Status, which lets one helper serve
  // all the overrides.
  static std::unexpected<Error> dead() { return std::unexpected(Error("killed")); }
  fs::Filesystem& real_ = fs::real();
  int left_;
};

// The version goes into all three files, so a folder mixing files of two versions is noticed.
std::string package_of(const std::string& id, const std::string& version) {
  const json m = {{"schemaVersion", 1}, {"id", id}, {"name", id}, {"version", version}, {"main", "main.js"}};
  return plugins::package::build_stored_zip(
      {{"manifest.json", m.dump()}, {"main.js", "// " + version}, {"lib/util.js", "// util " + version}});
}

// A kill at every step of an install, then a start: the registry and the install folder name
// one version, whole, and nothing of the install is left behind.
TEST(InstallKill, AKillAtAnyStepLeavesOneConsistentVersion) {
  ::unsetenv("YORL_VODE_BUILTIN_PLUGINS_DIR");
  // The upgrade pass installs 1.0.0 first and must never lose the plug-in; the other pass starts
  // with nothing installed.
  for (const bool upgrade : {true, false}) {
    // Has no upper bound: it ends at the first budget that covers the entire install. Each round
    // gets a fresh folder, so no damage carries over.
    for (int budget = 0;; ++budget) {
      TempDir tmp;
      const std::string data = tmp / "data";
      write_all(tmp / "one.kivplug", package_of("t.one", "1.0.0"));
      write_all(tmp / "two.kivplug", package_of("t.one", "2.0.0"));
      auto state = install::init_plugins(data);
      // This first install takes no filesystem argument, so it spends none of the budget.
      if (upgrade) {
        ASSERT_TRUE(install::install_from_package_path(state, tmp / "one.kivplug", {}));
      }

      DyingFilesystem dying(budget);
      auto out = install::install_from_package_path(state, tmp / "two.kivplug", {}, dying);
      const bool finished = !dying.died();

      // Stands for the next start and has to precede the checks, since they look at the folder as
      // this start leaves it. It does not go through the dying filesystem.
      auto after = install::init_plugins(data);
      const std::string installed = data + "/plugins/installed";
      const install::PluginSummary* entry = nullptr;
      for (const auto& e : after.registry)
        if (e.id == "t.one") entry = &e;
      if (entry) {
        const json manifest = json::parse(read_all(installed + "/t.one/manifest.json"));
        EXPECT_EQ(manifest["version"], entry->version) << "kill after " << budget << " steps";
        EXPECT_EQ(read_all(installed + "/t.one/main.js"), "// " + entry->version) << budget;
        EXPECT_EQ(read_all(installed + "/t.one/lib/util.js"), "// util " + entry->version) << budget;
      } else {
        // Having no entry is fine for a first install that was cut short, but not for an upgrade.
        EXPECT_FALSE(upgrade) << "the plug-in was lost after " << budget << " steps";
      }
      // Any other name here, such as a leftover work folder, fails the test.
      for (const auto& e : stdfs::directory_iterator(installed))
        EXPECT_EQ(e.path().filename(), "t.one") << budget;
      // std::filesystem::is_empty throws when the path is missing, so the download folder must
      // exist as well as be empty.
      EXPECT_TRUE(stdfs::is_empty(data + "/plugins/cache/download")) << budget;
      // The install's own result is judged only when no call was refused; then it must have
      // succeeded with 2.0.0 registered.
      if (finished) {
        ASSERT_TRUE(out) << out.error().message;
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->version, "2.0.0");
        break;
      }
    }
  }
}

}  // namespace
}  // namespace host::test
