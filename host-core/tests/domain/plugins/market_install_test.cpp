/*
 * Tests marketplace installs end to end against a loopback server, and two helpers on their own:
 * the cancel slot and the progress throttle. Fixture tests build packages with version(), which
 * writes a real archive and returns its catalog entry, alter entries where a refusal is wanted,
 * then publish() them and call install(). The recorder passed to install() both collects progress
 * events and answers whether to cancel, so one object steers and checks a run. The catalog address
 * and temp folder reach the code through environment variables, set before and unset after each
 * fixture test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>

#include "domain/plugins/marketplace/marketplace.hpp"
#include "core/records/enumerations.hpp"
#include "support/market_site.hpp"

namespace host::test {
namespace {

namespace market = plugins::marketplace;
namespace stdfs = std::filesystem;
using nlohmann::json;
using records::InstallPhase;

// Keeps every event; raises its cancel once it has seen `cancel_on` (from the start when
// that is "always").
class Recorder final : public market::InstallObserver {
 public:
  std::string cancel_on;
  std::vector<records::PluginInstallProgress> events;
  void progress(const records::PluginInstallProgress& e) override {
    events.push_back(e);
    // Failure events never raise the cancel. Other phases match by name alone, but download is
    // reported both before and during the transfer, so cancel_on_bytes_ picks the moment: true
    // waits for a report with receivedBytes above 0, false takes one with 0.
    if (!cancelled_ && !cancel_on.empty() && records::variant_name(e.phase) == cancel_on && !e.error &&
        (e.phase != InstallPhase::download || cancel_on_bytes_ == (e.receivedBytes > 0)))
      cancelled_ = true;
  }
  // Once raised, the cancel stays raised because nothing resets cancelled_, so each run needs a
  // new Recorder.
  bool is_cancelled() override { return cancel_on == "always" || cancelled_; }
  void cancel_on_bytes(bool v) { cancel_on_bytes_ = v; }
  // Folds the events into a short trace. Runs of equal entries count once, so three byte reports
  // in a row give a single "download+" and the trace does not depend on how many chunks a transfer
  // took.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string p(records::variant_name(e.phase));
      // A failure wins over received bytes, so a download that breaks off halfway reads
      // "download!" and not "download+".
      if (e.error) p += "!";
      else if (e.receivedBytes) p += "+";
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }

 private:
  bool cancelled_ = false;
  bool cancel_on_bytes_ = false;
};

// A loopback marketplace at /m/catalog.json; its packages lie under /m/pkgs.
class MarketInstall : public ::testing::Test {
 protected:
  // The folders must exist before version() writes packages into them. TMPDIR points into tmp_ so
  // that temporary downloads land where downloads_left() looks, and the server comes before the
  // catalog address because url() is asked of it.
  void SetUp() override {
    stdfs::create_directories(site_ + "/m/pkgs");
    state_.data_dir = tmp_ / "data";
    ::setenv("TMPDIR", (tmp_ / "").c_str(), 1);
    server_ = std::make_unique<FolderServer>(site_);
    ::setenv("YORL_VODE_PLUGIN_MARKET_URL", server_->url("/m/catalog.json").c_str(), 1);
  }
  // The environment outlives the fixture, so a value left here would reach later tests in the same
  // process.
  void TearDown() override {
    ::unsetenv("YORL_VODE_PLUGIN_MARKET_URL");
    ::unsetenv("TMPDIR");
  }

  // A version entry whose package holds the plug-in `manifest_id` (the entry's id by default).
  json version(const std::string& id, const std::string& v, json permissions = json::array(),
               std::string manifest_id = "") {
    // Everything but letters, digits, dots and dashes becomes an underscore: t:odd with version
    // 1.0 beta gives t_odd-1.0_beta.kivplug. The cancel test expects the leftover cache file under
    // this same name.
    std::string name = id + "-" + v + ".kivplug";
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    name = "pkgs/" + name;
    const ZipFile zip = make_zip(site_ + "/m/" + name,
                                 plugin_files(manifest_id.empty() ? id : manifest_id, v, permissions));
    // Digest and size come from the archive just written, so both checks pass unless a test alters
    // a field.
    return {{"version", v}, {"publishedAt", "2026-01-01T00:00:00Z"}, {"url", name}, {"shasum", zip.sha256},
            {"sizeBytes", zip.size}, {"permissions", permissions}};
  }
  // Takes an object from plug-in id to its versions and writes the whole catalog anew, so a second
  // call replaces the entries of the first.
  void publish(const json& entries) {
    json plugins = json::array();
    for (const auto& [id, versions] : entries.items())
      plugins.push_back({{"id", id}, {"name", id}, {"description", "d"}, {"author", "a"}, {"versions", versions}});
    write_all(site_ + "/m/catalog.json", json{{"plugins", plugins}}.dump());
  }
  Result<records::PluginInstallResult> install(const std::string& id, std::optional<std::string> v,
                                               market::InstallObserver& observer, bool auto_update = false) {
    return market::install_from_marketplace(state_, {id, std::move(v), true, auto_update, std::nullopt}, observer);
  }
  // Looks in two places: the plug-in cache, whose files are given by bare name, and tmp_, whose
  // temporary download entries are given by full path. The cache folder is tested first because
  // directory_iterator throws on a missing folder.
  std::vector<std::string> downloads_left() {
    std::vector<std::string> out;
    if (stdfs::exists(state_.data_dir + "/plugins/cache/download"))
      for (const auto& e : stdfs::directory_iterator(state_.data_dir + "/plugins/cache/download"))
        out.push_back(e.path().filename());
    for (const auto& e : stdfs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("yorl-work-download-")) out.push_back(e.path());
    return out;
  }

  // Declaration order matters: site_ is built from tmp_, and members are destroyed in reverse, so
  // the server goes before the folder it serves.
  TempDir tmp_;
  std::string site_ = tmp_ / "site";
  std::unique_ptr<FolderServer> server_;
  market::PluginRegistryState state_;
};

TEST_F(MarketInstall, InstallsWithItsPhasesThenUpdates) {
  json v1 = version("t.two", "1.0.0");
  std::string upper = v1["shasum"];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  v1["shasum"] = upper;  // a digest's case does not matter
  v1["provenance"] = {{"sourceRepository", "https://gitlab.com/t/two"}};
  publish({{"t.two", {v1, version("t.two", "1.1.0", {"net.fetch"})}}});

  Recorder events;
  // Automatic updates are switched on here, so the empty automatic pass further down cannot be put
  // down to the plug-in having them off.
  auto installed = install("t.two", "1.0.0", events, true);
  ASSERT_TRUE(installed) << installed.error().message;
  // The first event goes out before any byte arrives: its counters are 0, and error and source are
  // encoded as null rather than left out.
  EXPECT_EQ(json(records::encode(events.events.front())),
            json::parse(R"({"attempt":0,"attempts":0,"error":null,"phase":"download","pluginId":"t.two",
                "receivedBytes":0,"source":null,"totalBytes":0,"tried":[],"version":"1.0.0"})"));
  EXPECT_EQ(events.phases(), (std::vector<std::string>{"download", "download+", "verify", "install", "enable"}));
  const auto& plugin = installed->plugin;
  EXPECT_EQ(plugin.source, "marketplace");
  ASSERT_TRUE(plugin.marketplace);
  // The record keeps the digest as the catalog spelled it, here in upper case, although the check
  // against the package ignored case.
  EXPECT_EQ(json(records::encode(*plugin.marketplace)),
            json({{"providerId", "official"}, {"shasum", v1["shasum"]}, {"publisherId", "yorl-work"},
                  {"trust", "community"}, {"provenance", {{"sourceRepository", "https://gitlab.com/t/two"}}}}));
  EXPECT_TRUE(downloads_left().empty());

  // 1.1.0 asks for a new permission: an automatic update leaves it to the user.
  auto automatic = market::apply_updates(state_, true);
  ASSERT_TRUE(automatic) << automatic.error().message;
  EXPECT_TRUE(automatic->empty());
  // With false the same pending update goes through and the new permission ends up on the plug-in.
  // The update notice must be gone afterwards, or the plug-in would be offered the version it
  // already has.
  auto all = market::apply_updates(state_, false);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE((*all)[0].upgraded);
  EXPECT_EQ((*all)[0].plugin.version, "1.1.0");
  EXPECT_EQ((*all)[0].plugin.permissions, std::vector<std::string>{"net.fetch"});
  EXPECT_FALSE(state_.registry[0].updateAvailable);
}

// Entries start from real archives and are then spoilt in one respect, so the message shows which
// check refused them. The cases share state_, so a registry entry left by one case would also fail
// the next.
TEST_F(MarketInstall, AFailedInstallChangesNothing) {
  const std::string outside = tmp_ / "outside.kivplug";
  // A real package lies at the file address, so b.local is refused for its scheme and not for a
  // missing file.
  make_zip(outside, plugin_files("b.local", "1.0.0", json::array()));
  json sum = version("b.sum", "1.0.0"), size = version("b.size", "1.0.0"), host = version("b.host", "1.0.0"),
       local = version("b.local", "1.0.0"), id = version("b.id", "1.0.0", json::array(), "t.two"),
       yank = version("b.yank", "1.0.0"), blank = version("b.blank", "1.0.0"), meta = version("b.meta", "1.0.0"),
       old = version("b.old", "1.0.0");
  sum["shasum"] = std::string(64, '0');
  // A package of N bytes is announced as N + 1. The expected message is worked out from the
  // altered field, hence its minus 1 for the actual size.
  size["sizeBytes"] = size["sizeBytes"].get<std::uint64_t>() + 1;
  host["url"] = "http://example.invalid/x.kivplug";
  local["url"] = "file://" + outside;
  yank["yanked"] = blank["yanked"] = true;
  // The reason is trimmed before it enters the message, and one that is blank after trimming gives
  // way to a default text. A blank digest likewise counts as missing.
  yank["yankedReason"] = "  broken build ";
  blank["yankedReason"] = "  ";
  meta["shasum"] = " ";
  old["minKivDesktop"] = "9.0.0";
  publish({{"b.sum", {sum}}, {"b.size", {size}}, {"b.host", {host}}, {"b.local", {local}}, {"b.id", {id}},
           {"b.yank", {yank}}, {"b.blank", {blank}}, {"b.meta", {meta}}, {"b.old", {old}}});

  // Without a version the install picks a usable one itself. So b.yank gives two answers: named as
  // 1.0.0 it is reported as withdrawn, while unnamed it is passed over and no version remains.
  struct Case {
    std::string id;
    std::optional<std::string> version;
    std::string message;
    bool reported;  // a download was started, so a failure event went out
  } cases[] = {
      {"b.sum", {}, "PLUGIN_INTEGRITY: checksum mismatch", true},
      {"b.size", {}, "PLUGIN_INTEGRITY: package is " + std::to_string(size["sizeBytes"].get<std::uint64_t>() - 1) +
                         " bytes, " + std::to_string(size["sizeBytes"].get<std::uint64_t>()) + " were announced",
       true},
      {"b.host", {}, "PLUGIN_MARKET_UNTRUSTED_HOST: example.invalid must be reached over https", true},
      {"b.local", {}, "PLUGIN_MARKET_UNTRUSTED_HOST: package url must use https", true},
      {"b.id", {}, "PLUGIN_INTEGRITY: package id t.two does not match b.id", false},
      {"b.yank", "1.0.0", "PLUGIN_MARKET_YANKED: version 1.0.0 was withdrawn: broken build", false},
      {"b.blank", "1.0.0", "PLUGIN_MARKET_YANKED: version 1.0.0 was withdrawn: withdrawn by the publisher", false},
      {"b.yank", {}, "PLUGIN_NOT_FOUND: version missing", false},
      {"b.sum", "2.0.0", "PLUGIN_NOT_FOUND: version missing", false},
      {"b.none", {}, "PLUGIN_NOT_FOUND: b.none", false},
      {"b.meta", {}, "PLUGIN_MARKET_INVALID: version 1.0.0 is missing package download metadata", false},
      {"b.old", {}, "PLUGIN_HOST_TOO_OLD: version 1.0.0 requires yorl-work 9.0.0 or newer, this host is 0.29.0", false},
  };
  for (const auto& c : cases) {
    Recorder events;
    auto answer = install(c.id, c.version, events);
    ASSERT_FALSE(answer) << c.id;
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_TRUE(state_.registry.empty()) << c.id;
    // b.id fits neither branch: its digest and size are right, so the download runs and sends
    // events, and the wrong id shows only once the package is opened.
    if (c.reported) {
      ASSERT_FALSE(events.events.empty()) << c.id;
      EXPECT_EQ(events.events.back().error, c.message);
      EXPECT_EQ(events.events.back().phase, InstallPhase::download);
    } else if (c.id != "b.id") {
      EXPECT_TRUE(events.events.empty()) << c.id;  // refused before any download
    }
  }
  // t.two is the id inside the package of b.id, so this catches files installed under the
  // manifest's id despite the refusal.
  EXPECT_FALSE(stdfs::exists(state_.data_dir + "/plugins/installed/t.two"));

  // What the install refuses, the list does not offer.
  auto items = market::search_catalog(state_, std::string("b.local"), std::nullopt);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_FALSE((*items)[0].installable);
}

// The cases share one data folder. t:odd comes last because its package stays in the cache, where
// downloads_left() would report it for each later case too.
TEST_F(MarketInstall, ACancelTakesEffectAtTheNextCheckpoint) {
  publish({{"t.two", {version("t.two", "1.0.0")}}, {"t:odd", {version("t:odd", "1.0 beta")}}});
  struct Case {
    std::string id, version, cancel_on;
    bool on_bytes;
    std::vector<std::string> phases;  // "+" marks byte reports, "!" the failure
    std::vector<std::string> left;    // package files that stay behind
  } cases[] = {
      {"t.two", "1.0.0", "always", false, {"download", "download!"}, {}},
      {"t.two", "1.0.0", "download", true, {"download", "download+", "download!"}, {}},
      // Past the last checkpoint the install goes through.
      {"t.two", "1.0.0", "install", false, {"download", "download+", "verify", "install", "enable"}, {}},
      {"t:odd", "1.0 beta", "verify", false, {"download", "download+", "verify", "download!"}, {"t_odd-1.0_beta.kivplug"}},
  };
  // A cancel raised by the verify event comes when the package is already in the cache, so the
  // file remains. The failure is still reported under the download phase, hence "download!" after
  // "verify".
  for (const auto& c : cases) {
    Recorder events;
    events.cancel_on = c.cancel_on;
    events.cancel_on_bytes(c.on_bytes);
    auto answer = install(c.id, c.version, events);
    EXPECT_EQ(events.phases(), c.phases) << c.cancel_on;
    EXPECT_EQ(downloads_left(), c.left) << c.cancel_on;
    if (c.cancel_on == "install") {
      EXPECT_TRUE(answer) << answer.error().message;
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, ErrorCode::plugin_cancelled);
    EXPECT_EQ(answer.error().message, "PLUGIN_CANCELLED: the install was cancelled");
  }
}

// The slot is shared by the whole process and holds one flag: publishing the second replaces the
// first, which then stays unraised. With an empty slot the cancel returns false, and the closing
// nullptr leaves it empty for other tests.
TEST(InstallCancelSlot, RaisesTheFlagOfTheLastInstallThatPublished) {
  EXPECT_FALSE(market::cancel_running_install());
  auto first = market::new_install_cancel_flag(), second = market::new_install_cancel_flag();
  market::set_install_cancel_slot(first);
  market::set_install_cancel_slot(second);
  EXPECT_TRUE(market::cancel_running_install());
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(second->load());
  market::set_install_cancel_slot(nullptr);
  EXPECT_FALSE(market::cancel_running_install());
}

TEST(ProgressThrottle, ByteReportsOfOnePhaseAre200MillisecondsApart) {
  using std::chrono::milliseconds;
  // Within a phase the interval runs from the last report sent: 199 is held back and 200 passes,
  // as 200 - 0 reaches the limit. An error at 250 and the phase changes at 260 and 280 pass at
  // once, while 270 repeats verify after 10 ms and is dropped.
  struct Step {
    int at_ms;
    InstallPhase phase;
    bool error;
    bool sent;
  } steps[] = {
      {0, InstallPhase::download, false, true},   {100, InstallPhase::download, false, false},
      {199, InstallPhase::download, false, false}, {200, InstallPhase::download, false, true},
      {250, InstallPhase::download, true, true},   {260, InstallPhase::verify, false, true},
      {270, InstallPhase::verify, false, false},   {280, InstallPhase::install, false, true},
  };
  market::ProgressThrottle throttle;
  // Times are handed to admit() as offsets from one start point, so the test needs no sleeping and
  // does not depend on the machine's speed.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& s : steps) {
    records::PluginInstallProgress e;
    e.phase = s.phase;
    if (s.error) e.error = "x";
    EXPECT_EQ(throttle.admit(e, start + milliseconds(s.at_ms)), s.sent) << s.at_ms;
  }
}

}  // namespace
}  // namespace host::test
