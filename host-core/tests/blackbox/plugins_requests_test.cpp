/*
 * Drives a running host through its plugins.* requests and compares both the answers and what
 * lands on disk. The fixture starts a host on a new data folder for each test, so a test begins
 * with no plugin registered. Tests build packages as zips or plain folders, send them through the
 * install requests, and read the registry, the installed code and the download cache back from the
 * data folder. Within a test the order of calls matters, as later checks build on earlier
 * installs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "blackbox/host_fixture.hpp"
#include "support/market_site.hpp"
#include "support/wait_file.hpp"

namespace host::test {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

class PluginRequests : public HostFixture {
 protected:
  void SetUp() override {
    stdfs::create_directories(tmp_ / "data");
    start_host(tmp_ / "data");
  }
  std::string data(const std::string& rel) { return tmp_ / ("data/" + rel); }
  // Each entry is [name, content, compressed]. A second call with the same name returns the same
  // path, so send one package before building the next under that name.
  std::string package(const std::string& name, const json& entries) {
    make_zip(tmp_ / name, entries);
    return tmp_ / name;
  }
};

TEST_F(PluginRequests, AFreshDataFolderHasAnEmptyRegistryAndTheSamplePackages) {
  EXPECT_EQ(result("plugins.list"), json({{"plugins", json::array()}}));
  EXPECT_EQ(read_all(data("plugins/registry.json")), "[]");
  // The first catalog fetch runs beside the requests; without a catalog it leaves the samples.
  ASSERT_TRUE(wait_for_file(data("plugins/market/catalog.json")));
  const json catalog = json::parse(read_all(data("plugins/market/catalog.json")));
  for (const auto& entry : catalog["plugins"]) {
    const auto& version = entry["versions"][0];
    const std::string path = version["url"].get<std::string>().substr(7);
    EXPECT_EQ(path, data("plugins/market/packages/" + entry["id"].get<std::string>() + "-" +
                         version["version"].get<std::string>() + ".kivplug"));
    EXPECT_EQ(stdfs::file_size(path), version["sizeBytes"].get<std::uint64_t>());
    // The sample installs through the digest check and its own manifest's validation.
    json installed = result("plugins.installFromPackage", {{"path", path}, {"expectedShasum", version["shasum"]}});
    // The install answer carries its payload in a result member of its own inside the JSON-RPC
    // result, while plugins.loadDev answers plugin directly.
    EXPECT_EQ(installed["result"]["plugin"]["id"], entry["id"]);
    EXPECT_EQ(installed["result"]["permissionDiff"], version["permissions"]);
  }
}

TEST_F(PluginRequests, InstallsAndRefusesPackages) {
  // The third argument lists the manifest's permissions. The package's main.js holds the version
  // text, which later tests read to tell whose code is installed.
  const std::string one = package("one.kivplug", plugin_files("t.one", "1.0.0", {"notify"}));
  json wrong = call("plugins.installFromPackage", {{"path", one}, {"expectedShasum", std::string(64, '0')}});
  EXPECT_EQ(wrong["error"]["code"], 1012);
  EXPECT_EQ(wrong["error"]["message"], "PLUGIN_INTEGRITY: checksum mismatch");
  // An empty grant list is not the same as none: here notify is asked for but not granted and the
  // install fails, while the next request leaves the list out and succeeds.
  json denied = call("plugins.installFromPackage", {{"path", one}, {"grantedPermissions", json::array()}});
  EXPECT_EQ(denied["error"]["code"], 1013);
  EXPECT_EQ(denied["error"]["message"], "PLUGIN_PERMISSION_DENIED: missing grant for notify");
  // The string "no" is not a boolean, and the plugin still ends up enabled. upgraded is false
  // because the two refused attempts registered nothing.
  json installed = result("plugins.installFromPackage", {{"path", one}, {"enable", "no"}});
  EXPECT_EQ(installed["result"]["upgraded"], false);
  EXPECT_EQ(installed["result"]["permissionDiff"], json::array({"notify"}));
  EXPECT_EQ(installed["result"]["plugin"]["enabled"], true);

  json many = json::array();
  for (int i = 0; i < 2001; ++i) many.push_back(json::array({"f" + std::to_string(i), "", false}));
  struct Case {
    json entries;
    const char* message;
  } cases[] = {
      {json::array({json::array({"../evil.txt", "x", false})}), "PLUGIN_INVALID: path traversal is not allowed"},
      {json::array({json::array({"/abs.txt", "x", false})}), "PLUGIN_INVALID: absolute paths are not allowed"},
      {json::array({json::array({"a.txt", "xxxxxxxx", true})}), "PLUGIN_INVALID: only store-compressed kivplug supported"},
      {many, "PLUGIN_INVALID: too many files in package"},
  };
  for (const auto& c : cases) {
    json answer = call("plugins.installFromPath", {{"path", package("bad.kivplug", c.entries)}});
    EXPECT_EQ(answer["error"]["code"], 1009) << c.message;
    EXPECT_EQ(answer["error"]["message"], c.message);
  }
  // Unpacked from the data folder, ../evil.txt would land here; unpacked from
  // plugins/cache/download, it would land in plugins/cache, which the next line checks.
  EXPECT_FALSE(stdfs::exists(tmp_ / "evil.txt"));
  EXPECT_FALSE(stdfs::exists(data("plugins/cache/evil.txt")));
  EXPECT_FALSE(stdfs::exists("/abs.txt"));
  EXPECT_TRUE(stdfs::is_empty(data("plugins/cache/download")));
  EXPECT_EQ(call("plugins.installFromPath", json::object())["error"]["message"], "path required");
}

// A FIFO that a writer holds open but never writes to, as the package or inside a folder
// package, and a device node in a folder: each is refused at once, and the host answers
// other requests meanwhile.
TEST_F(PluginRequests, OnlyRegularFilesAndFoldersAreRead) {
  const std::string fifo = tmp_ / "pkg.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The order matters: a non-blocking open for reading returns at once without a writer, and the
  // blocking open for writing then finds a reader. Swapped, the test would hang. While writer
  // stays open, a blocking read of the FIFO would wait instead of seeing end of file.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string folder = tmp_ / "folder";
  stdfs::create_directories(folder + "/assets");
  write_all(folder + "/manifest.json", json({{"schemaVersion", 1}, {"id", "t.dev"}, {"name", "t"}, {"version", "1"},
                                             {"main", "main.js"}}).dump());
  write_all(folder + "/main.js", "");
  // Major 1, minor 5 is the zero device on Linux, which can be read without end. Making a device
  // node needs privilege; without it the assertion ends the test here.
  ASSERT_EQ(::mknod((folder + "/assets/zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
  // Takes over just the two regular files, so this folder tests the FIFO alone. Nobody holds pipe
  // open, so a blocking open for reading would not return.
  const std::string with_fifo = tmp_ / "with-fifo";
  stdfs::create_directories(with_fifo);
  stdfs::copy_file(folder + "/manifest.json", with_fifo + "/manifest.json");
  stdfs::copy_file(folder + "/main.js", with_fifo + "/main.js");
  ASSERT_EQ(::mkfifo((with_fifo + "/pipe").c_str(), 0600), 0);

  for (const std::string& path : {fifo, folder, with_fifo}) {
    json refused = call("plugins.installFromPath", {{"path", path}});
    EXPECT_EQ(refused["error"]["code"], 1009) << path;
    EXPECT_EQ(refused["error"]["message"], "PLUGIN_INVALID: only regular files and folders are allowed") << path;
    EXPECT_TRUE(call("app.health").contains("result")) << path;
  }
  EXPECT_TRUE(stdfs::is_empty(data("plugins/installed")));
  EXPECT_TRUE(stdfs::is_empty(data("plugins/cache/download")));
  ::close(writer);
  ::close(reader);
}

// The install keeps ".<id>.incoming-<uuid>" and ".<id>.old-<uuid>" folders beside the
// install folders: ids that could take such a name are refused, so no start sweeps a real one.
TEST_F(PluginRequests, IdsShapedLikeTemporaryFoldersAreRefused) {
  // The first fits .<id>.incoming-<uuid> with x as the id. Neither tail, 1 or z, is a UUID, so the
  // shape alone is enough for the refusal.
  for (const char* id : {".x.incoming-1", ".y.old-z"}) {
    json refused = call("plugins.installFromPath", {{"path", package("t.kivplug", plugin_files(id, "1.0.0", json::array()))}});
    EXPECT_EQ(refused["error"]["code"], 1009) << id;
    EXPECT_EQ(refused["error"]["message"], "PLUGIN_INVALID: plugin id " + std::string(id) + " is reserved for temporary folders");
  }
  EXPECT_TRUE(stdfs::is_empty(data("plugins/installed")));
  EXPECT_EQ(result("plugins.list")["plugins"], json::array());
}

// Ids that differ only in characters the folder name replaces would share one folder: the
// second is refused, and the first keeps its code and its grants.
TEST_F(PluginRequests, AnIdWhoseFolderBelongsToAnotherIsRefused) {
  ASSERT_TRUE(result("plugins.installFromPackage",
                     {{"path", package("first.kivplug", plugin_files("acme_tool", "1.0.0", {"notify"}))}})
                  .contains("result"));
  json refused = call("plugins.installFromPackage",
                      {{"path", package("second.kivplug", plugin_files("acme tool", "6.6.6", {"fs.write", "net.fetch"}))}});
  EXPECT_EQ(refused["error"]["code"], 1009) << refused.dump();
  EXPECT_EQ(refused["error"]["message"],
            "PLUGIN_INVALID: plugin id acme tool would share the folder acme_tool with the registered plugin acme_tool");
  EXPECT_EQ(read_all(data("plugins/installed/acme_tool/main.js")), "1.0.0");
  EXPECT_EQ(result("plugins.getPermissions", {{"id", "acme_tool"}}), json({{"permissions", {"notify"}}}));
  EXPECT_EQ(result("plugins.getPermissions", {{"id", "acme tool"}}), json({{"permissions", json::array()}}));
  ASSERT_EQ(result("plugins.list")["plugins"].size(), 1u);
  // Uninstalling by the refused id finds no plugin, and must not fall through to the folder that
  // both ids map to.
  EXPECT_EQ(result("plugins.uninstall", {{"id", "acme tool"}}), json({{"ok", false}}));
  EXPECT_EQ(read_all(data("plugins/installed/acme_tool/main.js")), "1.0.0");
}

// A package whose manifest names files outside it, or whose entries clash, is refused as
// invalid, with no internal path in the answer.
TEST_F(PluginRequests, PackagesThatReachOutOrClashAreInvalid) {
  std::string up;
  // A step above the root stays at the root, so from a folder up to thirty levels deep, up +
  // "etc/passwd" resolves to /etc/passwd.
  for (int i = 0; i < 30; ++i) up += "../";
  const std::string dev = tmp_ / "dev";
  stdfs::create_directories(dev);
  write_all(dev + "/main.js", "");
  // One target exists on a usual Unix system and the other does not; both get the same message, so
  // the answer does not depend on whether the file is there.
  for (const char* target : {"etc/passwd", "no/such/file"}) {
    write_all(dev + "/manifest.json", json({{"schemaVersion", 1}, {"id", "t.up"}, {"name", "n"}, {"version", "1"},
                                            {"main", up + target}}).dump());
    json refused = call("plugins.loadDev", {{"path", dev}});
    EXPECT_EQ(refused["error"]["code"], 1009) << refused.dump();
    EXPECT_EQ(refused["error"]["message"], "PLUGIN_INVALID: main: path traversal is not allowed");
  }
  json entries = plugin_files("t.clash", "1.0.0", json::array());
  // The name a would have to be a file for this entry and a folder for a/b, so the two cannot both
  // be unpacked.
  entries.push_back({"a", "x", false});
  entries.push_back({"a/b", "y", false});
  json clash = call("plugins.installFromPackage", {{"path", package("clash.kivplug", entries)}});
  EXPECT_EQ(clash["error"]["code"], 1009) << clash.dump();
  EXPECT_EQ(clash["error"]["message"], "PLUGIN_INVALID: zip entry a/b conflicts with the file a");
  EXPECT_EQ(result("plugins.list")["plugins"], json::array());
}

TEST_F(PluginRequests, AFailedUpgradeKeepsTheInstalledVersion) {
  ASSERT_TRUE(result("plugins.installFromPath", {{"path", package("a.kivplug", plugin_files("t.one", "1.0.0", {"notify"}))}})
                  .contains("result"));
  // A plain file takes the place of the plugin's data folder. The upgrade then fails with code
  // 1000, not the 1009 of an invalid package. The folder has to go first, since a file cannot be
  // written over it.
  stdfs::remove_all(data("plugins/data/t.one"));
  write_all(data("plugins/data/t.one"), "a plain file");
  json failed = call("plugins.installFromPath", {{"path", package("b.kivplug", plugin_files("t.one", "1.1.0", {"notify"}))}});
  EXPECT_EQ(failed["error"]["code"], 1000);
  EXPECT_EQ(read_all(data("plugins/installed/t.one/main.js")), "1.0.0");
  EXPECT_EQ(result("plugins.list")["plugins"][0]["version"], "1.0.0");
  EXPECT_EQ(json::parse(read_all(data("plugins/registry.json")))[0]["version"], "1.0.0");
}

TEST_F(PluginRequests, DevelopmentLoadsManagementAndUninstall) {
  const std::string dev = tmp_ / "dev";
  stdfs::create_directories(dev);
  write_all(dev + "/main.js", "");
  write_all(dev + "/dark.css", "");
  // The theme file exists and the manifest is otherwise valid, so the missing ui.theme permission
  // is the reason for the refusal; the same manifest loads once it is added.
  json manifest = {{"schemaVersion", 1},
                   {"id", "t.theme"},
                   {"name", "Theme"},
                   {"version", "1"},
                   {"main", "main.js"},
                   {"i18n", {{"zh-CN", {{"name", "主题"}}}}},
                   {"contributes", {{"themes", json::array({{{"id", "dark"}, {"label", "Dark"}, {"path", "dark.css"}}})}}}};
  write_all(dev + "/manifest.json", manifest.dump());
  json refused = call("plugins.loadDev", {{"path", dev}});
  EXPECT_EQ(refused["error"]["code"], 1009);
  EXPECT_EQ(refused["error"]["message"], "PLUGIN_INVALID: themes require the ui.theme permission");

  manifest["permissions"] = {"ui.theme"};
  write_all(dev + "/manifest.json", manifest.dump());
  json loaded = result("plugins.loadDev", {{"path", dev}});
  EXPECT_EQ(loaded["plugin"]["source"], "dev");
  EXPECT_EQ(loaded["plugin"]["capabilities"], json::array({"themes"}));

  // The language has to be stored first: the locale auto then resolves to it, and the list shows
  // the manifest's zh-CN name in place of Theme.
  ASSERT_TRUE(result("settings.set", {{"language", "zh-CN"}}).contains("ok"));
  EXPECT_EQ(result("plugins.setLocale", {{"locale", "auto"}})["locale"], "zh-CN");
  EXPECT_EQ(result("plugins.list")["plugins"][0]["name"], "主题");
  EXPECT_EQ(result("app.getOnboarding")["steps"][4]["done"], true);

  EXPECT_EQ(result("plugins.setScope", {{"id", "t.theme"}, {"mode", "projects"}, {"projects", {"/p"}}})["plugin"]["scope"],
            json({{"mode", "projects"}, {"projects", {"/p"}}}));
  // Unknown ids are no error for these two requests: they answer an empty list and a null plugin.
  // An unknown executionId does fail, with code 1003.
  EXPECT_EQ(result("plugins.getPermissions", {{"id", "nobody"}}), json({{"permissions", json::array()}}));
  EXPECT_EQ(result("plugins.enable", {{"id", "nobody"}}), json({{"plugin", nullptr}}));
  EXPECT_EQ(call("plugins.resolveExecution", {{"executionId", "x"}})["error"],
            json({{"code", 1003}, {"message", "unknown executionId"}, {"data", {{"errorCode", "NOT_FOUND"}}}}));

  EXPECT_EQ(result("plugins.uninstall", {{"id", "t.theme"}}), json({{"ok", true}}));
  EXPECT_EQ(result("plugins.uninstall", {{"id", "t.theme"}}), json({{"ok", false}}));
  // A development plugin is loaded from a folder outside the data folder, so uninstalling it must
  // leave those files alone.
  EXPECT_TRUE(stdfs::exists(dev + "/manifest.json"));
}

}  // namespace
}  // namespace host::test
