/*
 * Runs installs, upgrades, development loads, management calls and start-up against real folders
 * below a temporary directory. Each test gets a registry state from start(), changes it through
 * the install functions, then compares the state in memory with the files on disk. Calling start()
 * again on the same data folder plays the part of a host restart, so only what was saved carries
 * over. Built-in plug-ins come from a folder named by an environment variable, which must be set
 * before start() and is cleared right after it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/fs/faulty_fs.hpp"
#include "domain/plugins/install/install.hpp"
#include "domain/plugins/package/package.hpp"
#include "support/temp_dir.hpp"

namespace host::test {
namespace {

namespace install = plugins::install;
namespace stdfs = std::filesystem;
using nlohmann::json;

// Members in `extra` replace the basic ones of the same name, so passing {"main", "gone.js"}
// yields a manifest whose main is gone.js and not main.js.
json manifest(const std::string& id, const std::string& version, json extra = json::object()) {
  json m = {{"schemaVersion", 1}, {"id", id}, {"name", id}, {"version", version}, {"main", "main.js"}};
  m.update(extra);
  return m;
}

void write_plugin(const std::string& dir, const json& m) {
  stdfs::create_directories(dir);
  write_all(dir + "/manifest.json", m.dump(2));
  write_all(dir + "/main.js", "// " + m.value("version", ""));
}

// Builds the same two files as write_plugin, but as an archive in memory with both at its root.
std::string package_of(const json& m) {
  return plugins::package::build_stored_zip({{"manifest.json", m.dump()}, {"main.js", "// " + m.value("version", "")}});
}

class Registry : public ::testing::Test {
 protected:
  // A value inherited from the environment would bring built-ins into the registry and break the
  // tests that expect it to start empty. The data folder is made here because start() is given its
  // path.
  void SetUp() override {
    ::unsetenv("YORL_VODE_BUILTIN_PLUGINS_DIR");
    stdfs::create_directories(data());
  }
  std::string data() const { return tmp_ / "data"; }
  install::PluginRegistryState start() { return install::init_plugins(data()); }
  std::string write_package(const std::string& name, const json& m) {
    write_all(tmp_ / name, package_of(m));
    return tmp_ / name;
  }
  // Growing an empty file adds bytes that read as zero. Where the file system supports holes they
  // take almost no disk space, which keeps the 50 MB cases cheap.
  std::string sparse(const std::string& name, std::uintmax_t size) {
    write_all(tmp_ / name, "");
    stdfs::resize_file(tmp_ / name, size);
    return tmp_ / name;
  }
  std::string registry_file() const { return read_all(data() + "/plugins/registry.json"); }

  // Packages and development folders are written directly below this directory, next to "data", so
  // they never mix with the folders the registry manages.
  TempDir tmp_;
};

TEST_F(Registry, UpgradeKeepsABackupAndReportsNewPermissions) {
  auto state = start();
  EXPECT_EQ(registry_file(), "[]");
  install::PluginInstallOptions options;
  // The options carry no grant list, so the requested permissions are accepted without a grant
  // check.
  auto first = install::install_from_package_path(state, write_package("one.kivplug", manifest("t.one", "1.0.0", {{"permissions", {"notify"}}})), options);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->upgraded);
  // Nothing was installed before, so the difference is the full list of requested permissions.
  EXPECT_EQ(first->permissionDiff, std::vector<std::string>{"notify"});
  // The scope is changed from its default so that the upgrade below can be seen to keep it; a
  // fresh entry would have the global mode and no projects.
  ASSERT_TRUE(install::set_plugin_scope(state, "t.one", {records::ActivationMode::projects, {"/p"}}));

  auto second = install::install_from_package_path(
      state, write_package("two.kivplug", manifest("t.one", "1.1.0", {{"permissions", {"notify", "net.fetch"}}})), options);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->upgraded);
  // Only what the new version adds is reported: notify and net.fetch, less the notify that was
  // already there.
  EXPECT_EQ(second->permissionDiff, std::vector<std::string>{"net.fetch"});
  EXPECT_EQ(second->plugin.scope.projects, std::vector<std::string>{"/p"});
  // An upgrade keeps the time of the first install.
  EXPECT_EQ(second->plugin.installedAt, first->plugin.installedAt);
  // The backup is filed under the id and the version that was replaced, not the new one.
  EXPECT_EQ(read_all(data() + "/plugins/cache/backup/t.one/1.0.0/main.js"), "// 1.0.0");
  EXPECT_EQ(read_all(data() + "/plugins/installed/t.one/main.js"), "// 1.1.0");
  EXPECT_TRUE(stdfs::is_empty(data() + "/plugins/cache/download"));
  std::size_t entries = 0;
  // is_directory() counts as 0 or 1, so the sum is the number of folders, hidden ones included.
  for (const auto& e : stdfs::directory_iterator(data() + "/plugins/installed")) entries += e.is_directory();
  EXPECT_EQ(entries, 1u);  // the old folder set aside is gone once the registry is saved
}

TEST_F(Registry, PackagesMoveInWithoutNodeModulesOrGit) {
  auto state = start();
  const std::string wrapped = tmp_ / "wrapped.kivplug";
  // The files sit under one top folder, "pkg", which is taken off on install: pkg/main.js arrives
  // as w/main.js. The unwanted folders are placed at different depths, to show that the filter is
  // not limited to the top level.
  write_all(wrapped, plugins::package::build_stored_zip({{"pkg/manifest.json", manifest("w", "1").dump()},
                                                         {"pkg/main.js", "main"},
                                                         {"pkg/node_modules/x/a.js", "x"},
                                                         {"pkg/lib/.git/HEAD", "x"}}));
  ASSERT_TRUE(install::install_from_package_path(state, wrapped, {}));
  EXPECT_EQ(read_all(data() + "/plugins/installed/w/main.js"), "main");
  EXPECT_FALSE(stdfs::exists(data() + "/plugins/installed/w/node_modules"));
  EXPECT_FALSE(stdfs::exists(data() + "/plugins/installed/w/lib/.git"));
  // Only .git is left out; the folder that held it is still created.
  EXPECT_TRUE(stdfs::exists(data() + "/plugins/installed/w/lib"));
}

TEST_F(Registry, AFailedUpgradeLeavesTheInstalledVersionAndEntry) {
  auto state = start();
  ASSERT_TRUE(install::install_from_package_path(state, write_package("one.kivplug", manifest("t.one", "1.0.0")), {}));
  // This snapshot is compared as text after both failures, so even a rewrite with other content in
  // the same entry would show.
  const std::string before = registry_file();

  // The data folder cannot be made: a plain file holds its name.
  stdfs::remove_all(data() + "/plugins/data/t.one");
  write_all(data() + "/plugins/data/t.one", "not a folder");
  auto failed = install::install_from_package_path(state, write_package("two.kivplug", manifest("t.one", "1.1.0")), {});
  ASSERT_FALSE(failed);
  // The old folder must be back in its place, and the entry in memory must still name the old
  // version, as the next start would otherwise disagree with the disk.
  EXPECT_EQ(read_all(data() + "/plugins/installed/t.one/main.js"), "// 1.0.0");
  EXPECT_EQ(state.registry.at(0).version, "1.0.0");
  EXPECT_EQ(registry_file(), before);

  // The registry cannot be saved: folder and entry come back in memory and on disk.
  stdfs::remove(data() + "/plugins/data/t.one");
  // The plain file is removed first, since the install would otherwise stop at the data folder
  // again and never reach the save.
  fs::FaultyFilesystem faulty;
  // The number counts the renames of one upgrade. A change that adds or removes a rename ahead of
  // the registry save moves the failure to another step, so the number has to follow.
  faulty.fail(fs::Op::Rename, 5);  // staged tree, aside, in, the backup copy, then the registry
  failed = install::install_from_package_path(state, write_package("three.kivplug", manifest("t.one", "1.2.0")), {}, faulty);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("replace "), std::string::npos) << failed.error().message;
  EXPECT_EQ(read_all(data() + "/plugins/installed/t.one/main.js"), "// 1.0.0");
  // The size is asserted before the element is read, because an empty registry would make the
  // index invalid.
  ASSERT_EQ(state.registry.size(), 1u);
  EXPECT_EQ(state.registry[0].version, "1.0.0");
  EXPECT_EQ(registry_file(), before);
}

TEST_F(Registry, InstallChecksComeBeforeAnyChange) {
  auto state = start();
  install::PluginInstallOptions options;
  // Braced initializers run from left to right, so the second row has written a.kivplug by the
  // time the loop reaches the third, which uses it again. The limit is 50 * 1024 * 1024 = 52428800
  // bytes: a file of that size goes on to the digest check, and one byte more is refused for its
  // size although its digest is wrong as well.
  struct Case {
    std::string path;
    // "00" is far shorter than a SHA-256 digest in hex, so it cannot match.
    std::optional<std::string> sha;
    // No list and an empty list differ: without a list grants are not checked, while an empty one
    // grants nothing and so refuses a package that asks for notify.
    std::optional<std::vector<std::string>> grants;
    const char* error;
  } cases[] = {
      {tmp_ / "nothing", std::nullopt, std::nullopt, "PLUGIN_INVALID: package path missing"},
      {write_package("a.kivplug", manifest("a", "1", {{"permissions", {"notify"}}})), std::string("00"), std::nullopt,
       "PLUGIN_INTEGRITY: checksum mismatch"},
      {tmp_ / "a.kivplug", std::nullopt, std::vector<std::string>{}, "PLUGIN_PERMISSION_DENIED: missing grant for notify"},
      {write_package("dots.kivplug", manifest("..", "1")), std::nullopt, std::nullopt,
       "PLUGIN_INVALID: plugin id .. cannot name a folder"},
      {write_package("nomain.kivplug", manifest("b", "1", {{"main", "gone.js"}})), std::nullopt, std::nullopt,
       "PLUGIN_LOAD_FAILED: main entry missing"},
      // Sparse files at the size limit: the size is judged before the digest.
      {sparse("limit.kivplug", 52428800), std::string("00"), std::nullopt, "PLUGIN_INTEGRITY: checksum mismatch"},
      {sparse("over.kivplug", 52428801), std::string("00"), std::nullopt, "PLUGIN_INVALID: package exceeds 50MB limit"},
      {sparse("zeros.kivplug", 64), std::nullopt, std::nullopt, "PLUGIN_INVALID: bad zip local header"},
  };
  for (auto& c : cases) {
    // Both options are set anew for each row, so nothing carries over from the row before.
    options.expectedShasum = c.sha;
    options.grantedPermissions = c.grants;
    auto out = install::install_from_package_path(state, c.path, options);
    ASSERT_FALSE(out) << c.path;
    EXPECT_EQ(out.error().message, c.error);
  }
  EXPECT_TRUE(state.registry.empty());
  // Some rows fail only after the archive was read, as the one whose main entry is absent, so this
  // also shows that staging folders are cleared on failure.
  EXPECT_TRUE(stdfs::is_empty(data() + "/plugins/installed"));
  EXPECT_TRUE(stdfs::is_empty(data() + "/plugins/cache/download"));

  // An upper-case digest matches; a folder installs in place of an archive and ignores it.
  std::string digest = install::sha256_hex(read_all(tmp_ / "a.kivplug"));
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  options.expectedShasum = digest;
  // "extra" was not requested by the manifest. The entry stores the granted list as given, not the
  // requested one.
  options.grantedPermissions = std::vector<std::string>{"notify", "extra"};
  auto ok = install::install_from_package_path(state, tmp_ / "a.kivplug", options);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->plugin.permissions, (std::vector<std::string>{"notify", "extra"}));
}

// Ids that differ only in characters the folder name replaces would share one install folder,
// one data folder and one log: the first keeps them, the others are refused.
TEST_F(Registry, IdsThatWouldShareAFolderAreRefused) {
  auto state = start();
  const std::string first = write_package("first.kivplug", manifest("acme_tool", "1", {{"permissions", {"notify"}}}));
  ASSERT_TRUE(install::install_from_package_path(state, first, {}));
  // This folder stands for data the plug-in has saved; it would be lost if a refused install
  // cleaned up or replaced the shared data folder.
  stdfs::create_directories(data() + "/plugins/data/acme_tool/kept");
  const std::string registry = registry_file();
  // A space, a colon, a slash and an accented letter each turn into one underscore. The letter
  // takes two bytes in UTF-8 but still gives acme_tool, so the replacement goes by character and
  // not by byte.
  for (const char* other : {"acme tool", "acme:tool", "acme/tool", "acme\u00e9tool"}) {
    // The version and permissions differ from those of acme_tool, so an overwrite would show in
    // main.js or in the entry.
    const json m = manifest(other, "9", {{"permissions", {"fs.write", "net.fetch"}}});
    auto installed = install::install_from_package_path(state, write_package("other.kivplug", m), {});
    ASSERT_FALSE(installed) << other;
    EXPECT_EQ(installed.error().message, "PLUGIN_INVALID: plugin id " + std::string(other) +
                                             " would share the folder acme_tool with the registered plugin acme_tool");
    // The same manifest is then offered as a development folder, which has to be refused with the
    // same message, since it would use the same data folder and log.
    write_plugin(tmp_ / "dev", m);
    auto dev = install::load_dev_plugin(state, tmp_ / "dev");
    ASSERT_FALSE(dev) << other;
    EXPECT_EQ(dev.error().message, installed.error().message);
  }
  EXPECT_EQ(read_all(data() + "/plugins/installed/acme_tool/main.js"), "// 1");
  EXPECT_TRUE(stdfs::exists(data() + "/plugins/data/acme_tool/kept"));
  ASSERT_EQ(state.registry.size(), 1u);
  EXPECT_EQ(state.registry[0].permissions, std::vector<std::string>{"notify"});
  EXPECT_EQ(registry_file(), registry);
  EXPECT_TRUE(stdfs::is_empty(data() + "/plugins/cache/download"));

  // A registry from before such ids were refused may hold two of them: uninstalling one
  // leaves the folders the other still uses.
  auto twin = state.registry[0];
  // The entry goes straight into the vector, because both ways of adding a plug-in refuse such an
  // id.
  twin.id = "acme tool";
  state.registry.push_back(twin);
  // Comparing with true asks for two things: the call succeeded, and it found an entry to remove.
  EXPECT_EQ(install::uninstall_plugin(state, "acme tool"), true);
  EXPECT_EQ(read_all(data() + "/plugins/installed/acme_tool/main.js"), "// 1");
  EXPECT_TRUE(stdfs::exists(data() + "/plugins/data/acme_tool/kept"));
  // Once it is alone, its own id installs again and uninstalls with its folders.
  ASSERT_TRUE(install::install_from_package_path(state, first, {}));
  EXPECT_EQ(install::uninstall_plugin(state, "acme_tool"), true);
  EXPECT_FALSE(stdfs::exists(data() + "/plugins/installed/acme_tool"));
  EXPECT_FALSE(stdfs::exists(data() + "/plugins/data/acme_tool"));
}

// The files a manifest names stay inside its folder: anything else is refused before it is
// looked up, so the answer is the same whether the place outside exists or not.
TEST_F(Registry, ManifestEntriesOutsideThePackageAreRefused) {
  auto state = start();
  std::string up;
  // Thirty steps are more than a temporary folder is usually deep, and ".." at the root stays at
  // the root. On a Unix system the first row therefore leads to an existing file and the second to
  // none.
  for (int i = 0; i < 30; ++i) up += "../";
  // Each value is judged as text. A backslash separates like a slash, and a drive letter makes a
  // path absolute on every platform. "lib/../../main.js" goes one down and two up, so it ends
  // above the folder even though it begins inside.
  struct Case {
    json extra;
    const char* error;
  } cases[] = {
      {{{"main", up + "etc/passwd"}}, "PLUGIN_INVALID: main: path traversal is not allowed"},
      {{{"main", up + "no/such/file"}}, "PLUGIN_INVALID: main: path traversal is not allowed"},
      {{{"main", "lib/../../main.js"}}, "PLUGIN_INVALID: main: path traversal is not allowed"},
      {{{"main", "..\\..\\etc\\passwd"}}, "PLUGIN_INVALID: main: path traversal is not allowed"},
      {{{"main", "/etc/passwd"}}, "PLUGIN_INVALID: main: absolute paths are not allowed"},
      {{{"main", "C:/Windows/win.ini"}}, "PLUGIN_INVALID: main: absolute paths are not allowed"},
      {{{"ui", {{"panel", up + "etc/passwd"}}}}, "PLUGIN_INVALID: ui.panel: path traversal is not allowed"},
      {{{"ui", {{"panel", "\\etc\\passwd"}}}}, "PLUGIN_INVALID: ui.panel: absolute paths are not allowed"},
  };
  // Both ways in are tried with the same manifest, since each reads it from a different place: a
  // folder on disk and an archive.
  for (const auto& c : cases) {
    const json m = manifest("t.escape", "1", c.extra);
    write_plugin(tmp_ / "dev", m);
    auto dev = install::load_dev_plugin(state, tmp_ / "dev");
    ASSERT_FALSE(dev) << c.extra.dump();
    EXPECT_EQ(dev.error().message, c.error) << c.extra.dump();
    auto installed = install::install_from_package_path(state, write_package("escape.kivplug", m), {});
    ASSERT_FALSE(installed) << c.extra.dump();
    EXPECT_EQ(installed.error().message, c.error) << c.extra.dump();
  }
  EXPECT_TRUE(state.registry.empty());
  // Inside the folder, "./" and a folder name still serve.
  write_plugin(tmp_ / "dev", manifest("t.inside", "1", {{"main", "./main.js"}, {"ui", {{"panel", "."}}}}));
  EXPECT_TRUE(install::load_dev_plugin(state, tmp_ / "dev"));
}

TEST_F(Registry, StartUpReconcilesBuiltInsAndRepairsPaths) {
  const std::string builtin = tmp_ / "builtin";
  // The list also holds the plug-in's own id and a blank. Neither adds an entry, as the count of
  // four below shows.
  write_plugin(builtin + "/b1", manifest("b.one", "2.0.0", {{"supersedes", {"old.one", "b.one", " "}}}));
  write_plugin(builtin + "/b2", manifest("b.two", "1.0.0", {{"enabledByDefault", false}}));
  // This one is still shipped, but the saved list of removed built-ins names it, so it must not
  // come back.
  write_plugin(builtin + "/gone", manifest("b.removed", "1.0.0"));
  {
    // The block saves the seed entries and then drops its state, so the start below can only learn
    // of them from the files.
    auto state = start();
    // The entry has no path, which gives start-up something to repair.
    auto entry = [](const char* id, const char* source) {
      install::PluginSummary s;
      s.id = s.name = id;
      s.version = "1";
      s.enabled = true;
      s.source = source;
      s.status = "ready";
      return s;
    };
    // b.stale and b.dropped are both built-ins that are no longer shipped. They differ only in the
    // data folder made below for b.stale: it keeps its entry, marked as missing, while b.dropped
    // leaves the registry.
    auto old = entry("old.one", "installed"), stale = entry("b.stale", "builtin"), dropped = entry("b.dropped", "builtin");
    state.registry = {old, stale, dropped};
    state.removed_builtins = {"b.removed"};
    ASSERT_TRUE(install::save_registry(state));
    ASSERT_TRUE(install::save_builtin_removed(state));
  }
  stdfs::create_directories(data() + "/plugins/data/b.stale");
  stdfs::create_directories(data() + "/plugins/installed/old.one");
  // Display texts are not part of the registry file, so the English name checked below can only
  // come from this manifest.
  write_all(data() + "/plugins/installed/old.one/manifest.json",
            manifest("old.one", "1", {{"i18n", {{"en", {{"name", "Old in English"}}}}}}).dump());
  ::setenv("YORL_VODE_BUILTIN_PLUGINS_DIR", builtin.c_str(), 1);
  auto state = start();
  ::unsetenv("YORL_VODE_BUILTIN_PLUGINS_DIR");

  // Looking entries up by id keeps the checks free of the order in which the built-in folders are
  // listed.
  std::map<std::string, install::PluginSummary> by_id;
  for (const auto& e : state.registry) by_id[e.id] = e;
  ASSERT_EQ(by_id.size(), 4u);  // old.one, b.stale, b.one, b.two
  EXPECT_FALSE(by_id["old.one"].enabled);
  EXPECT_EQ(by_id["old.one"].errorMessage, "superseded by b.one");
  EXPECT_EQ(by_id["old.one"].path, data() + "/plugins/installed/old.one");  // repaired
  EXPECT_EQ(install::localize_summary(by_id["old.one"], "en").name, "Old in English");
  EXPECT_EQ(by_id["b.stale"].status, "missing");
  EXPECT_FALSE(by_id["b.stale"].bundled);
  EXPECT_TRUE(by_id["b.one"].bundled);
  EXPECT_EQ(by_id["b.two"].status, "disabled");
  // Holds the ids that are shipped and not removed: b.stale is no longer shipped, and b.removed
  // was taken out earlier.
  EXPECT_EQ(state.builtin_ids, (std::set<std::string>{"b.one", "b.two"}));

  // Uninstalling a shipped plug-in keeps it away across restarts.
  ASSERT_EQ(install::uninstall_plugin(state, "b.two"), true);
  ::setenv("YORL_VODE_BUILTIN_PLUGINS_DIR", builtin.c_str(), 1);
  // The built-in folder still contains b.two, so what keeps it away is the record that
  // uninstalling left on disk.
  auto again = start();
  ::unsetenv("YORL_VODE_BUILTIN_PLUGINS_DIR");
  for (const auto& e : again.registry) EXPECT_NE(e.id, "b.two");
}

// Versions decide between two copies of the same id: 2.0.0 beats the shipped 1.0.0 and stays,
// while 0.9.0 gives way to it.
TEST_F(Registry, ANewerInstalledCopyOfABuiltInWinsOverTheShippedOne) {
  const std::string builtin = tmp_ / "builtin";
  write_plugin(builtin + "/a", manifest("b.new", "1.0.0"));
  write_plugin(builtin + "/b", manifest("b.old", "1.0.0"));
  {
    auto state = start();
    // The entries point at real folders with manifests, so they are compared as working copies and
    // not as entries whose files are gone.
    write_plugin(tmp_ / "market-copy", manifest("b.new", "2.0.0"));
    write_plugin(tmp_ / "old-copy", manifest("b.old", "0.9.0"));
    for (auto [id, version, path] : {std::tuple{"b.new", "2.0.0", "market-copy"}, std::tuple{"b.old", "0.9.0", "old-copy"}}) {
      install::PluginSummary s;
      s.id = s.name = id;
      s.version = version;
      s.source = "marketplace";
      s.status = "ready";
      s.path = tmp_ / path;
      state.registry.push_back(s);
    }
    ASSERT_TRUE(install::save_registry(state));
  }
  ::setenv("YORL_VODE_BUILTIN_PLUGINS_DIR", builtin.c_str(), 1);
  auto state = start();
  ::unsetenv("YORL_VODE_BUILTIN_PLUGINS_DIR");
  // A shipped plug-in and its registry entry merge by id; adding them side by side would give
  // four.
  ASSERT_EQ(state.registry.size(), 2u);
  std::map<std::string, install::PluginSummary> by_id;  // built-ins come in listing order
  for (const auto& e : state.registry) by_id[e.id] = e;
  EXPECT_EQ(by_id["b.new"].source, "marketplace");
  EXPECT_EQ(by_id["b.new"].version, "2.0.0");
  // The flag says that the id is also shipped, not that the shipped copy is the one in use, which
  // is why it goes together with the source "marketplace".
  EXPECT_TRUE(by_id["b.new"].bundled);
  EXPECT_EQ(by_id["b.old"].source, "builtin");
  EXPECT_EQ(by_id["b.old"].version, "1.0.0");
}

TEST_F(Registry, ACorruptRegistryFallsBackToItsBackup) {
  {
    auto state = start();
    // The lambda is called on the spot, so the folder exists before its path reaches
    // load_dev_plugin.
    ASSERT_TRUE(install::load_dev_plugin(state, [&] {
      write_plugin(tmp_ / "dev", manifest("d", "1"));
      return tmp_ / "dev";
    }()));
    // One save is not enough: the backup holds the text before the latest save, which after the
    // load alone was the empty list.
    ASSERT_TRUE(install::set_plugin_enabled(state, "d", false));  // the backup now holds "d"
  }
  write_all(data() + "/plugins/registry.json", "[{");
  auto state = start();
  ASSERT_EQ(state.registry.size(), 1u);
  EXPECT_EQ(state.registry[0].id, "d");
  write_all(data() + "/plugins/registry.json", "[{");
  // "{}" is valid JSON but not a list of entries, so the backup is refused as well. Start-up then
  // goes on with an empty registry instead of failing.
  write_all(data() + "/plugins/registry.json.bak", "{}");
  EXPECT_TRUE(start().registry.empty());
}

TEST_F(Registry, LeftoversOfAnInterruptedInstallAreSwept) {
  const std::string installed = data() + "/plugins/installed";
  // A temporary folder is recognised by its whole name: a dot, the plug-in folder, the kind of
  // copy and a full UUID.
  const std::string uuid = "0b8e6c1e-2f4a-4c3b-9d1e-5a6b7c8d9e0f";
  stdfs::create_directories(installed + "/.t.one.incoming-" + uuid);
  // There is no t.one folder, as when an install stops after setting the old version aside and
  // before moving the new one in. The old copy is the only complete one, so it is renamed back and
  // the incoming one is deleted.
  stdfs::create_directories(installed + "/.t.one.old-" + uuid);
  write_all(installed + "/.t.one.old-" + uuid + "/main.js", "old");
  // Here the plug-in's folder is in place, so the copy set aside is no longer needed and is
  // removed.
  stdfs::create_directories(installed + "/b");
  stdfs::create_directories(installed + "/.b.old-" + uuid);
  // Not of the exact shape: no install made these, so they stay.
  stdfs::create_directories(installed + "/.x.incoming-1");
  stdfs::create_directories(installed + "/.y.old-z");
  // A registry entry of an older host that lives in a folder of the temporary shape.
  const std::string legacy = installed + "/.z.incoming-" + uuid;
  write_plugin(legacy, manifest(".z.incoming-" + uuid, "1"));
  // The entry's path is what protects the folder: its name has the temporary shape, and without
  // the entry it would be swept like t.one's incoming copy.
  write_all(data() + "/plugins/registry.json",
            json::array({{{"id", ".z.incoming-" + uuid}, {"name", "z"}, {"version", "1"}, {"enabled", true},
                          {"scope", {{"mode", "global"}, {"projects", json::array()}}}, {"source", "installed"},
                          {"bundled", false}, {"status", "ready"}, {"permissions", json::array()},
                          {"capabilities", json::array()}, {"path", legacy}}})
                .dump());
  // Staging folders of installs that were killed; other names in the folder stay.
  const std::string download = data() + "/plugins/cache/download";
  stdfs::create_directories(download + "/stage-" + uuid + "/extract");
  write_all(download + "/t.one-1.0.0.kivplug", "");
  auto state = start();
  EXPECT_FALSE(stdfs::exists(installed + "/.t.one.incoming-" + uuid));
  EXPECT_EQ(read_all(installed + "/t.one/main.js"), "old");
  EXPECT_FALSE(stdfs::exists(installed + "/.b.old-" + uuid));
  EXPECT_TRUE(stdfs::exists(installed + "/b"));
  EXPECT_TRUE(stdfs::exists(installed + "/.x.incoming-1"));
  EXPECT_TRUE(stdfs::exists(installed + "/.y.old-z"));
  EXPECT_TRUE(stdfs::exists(legacy + "/manifest.json"));
  ASSERT_EQ(state.registry.size(), 1u);
  EXPECT_FALSE(stdfs::exists(download + "/stage-" + uuid));
  EXPECT_TRUE(stdfs::exists(download + "/t.one-1.0.0.kivplug"));
}

TEST_F(Registry, ManagementOperations) {
  auto state = start();
  write_plugin(tmp_ / "dev", manifest("d", "1", {{"permissions", {"a"}}}));
  ASSERT_TRUE(install::load_dev_plugin(state, tmp_ / "dev"));
  // The plug-in already has "a" and is granted "b" twice, so the result is "a", "b" with each held
  // once.
  auto granted = install::grant_permissions(state, "d", {"b", "b", "a"});
  // The result has two layers: the outer one tells whether the call failed, the inner one whether
  // the id is known.
  ASSERT_TRUE(granted && *granted);
  EXPECT_EQ((*granted)->permissions, (std::vector<std::string>{"a", "b"}));
  // Revoking a permission that is not held, "zz", is no error.
  auto revoked = install::revoke_permissions(state, "d", {"a", "zz"});
  EXPECT_EQ((*revoked)->permissions, std::vector<std::string>{"b"});
  // An unknown id gives an empty value inside a successful result.
  EXPECT_FALSE(*install::set_plugin_enabled(state, "nobody", true));

  for (const char* unchanged : {"AUTO", "  ", "en"}) {
    install::set_plugin_locale(state, unchanged);
    EXPECT_EQ(state.locale, "en");
  }
  // Surrounding spaces are trimmed, but the underscore and the case are kept.
  install::set_plugin_locale(state, " zh_CN ");
  EXPECT_EQ(state.locale, "zh_CN");

  stdfs::create_directories(data() + "/plugins/data/d");
  write_all(data() + "/plugins/logs/d.log", "x");
  EXPECT_EQ(install::uninstall_plugin(state, "d"), true);
  // Uninstalling an id that is already gone succeeds and answers false.
  EXPECT_EQ(install::uninstall_plugin(state, "d"), false);
  EXPECT_TRUE(stdfs::exists(tmp_ / "dev/main.js"));  // a development folder is never deleted
  EXPECT_FALSE(stdfs::exists(data() + "/plugins/data/d"));
  EXPECT_FALSE(stdfs::exists(data() + "/plugins/logs/d.log"));
}

}  // namespace
}  // namespace host::test
