/*
 * Checks the rules a manifest has to meet before a plug-in is accepted, along with the smaller
 * checks behind them: shortcut keys, theme assets, bus topics, server addresses and package hosts.
 * Tables pair an input with the exact answer, "ok" or the error message, and thereby also fix the
 * order in which rules are applied. The manifest tests work on a small package folder made anew
 * for each test, since some rules look at files on disk. The other tests need only their
 * arguments.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "domain/plugins/validation/validation.hpp"
#include "support/temp_dir.hpp"

namespace host::test {
namespace {

namespace v = plugins::validation;
using nlohmann::json;

class ManifestRules : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "pkg/ext");
    std::filesystem::create_directories(tmp_ / "pkg/img");
    write_all(tmp_ / "pkg/ext/tool.mts", "");
    write_all(tmp_ / "pkg/themes.css", "");
    // 4194304 bytes is exactly the limit for the assets of a theme. This image alone passes, and
    // together with the single byte of b.png the sum is 4194305, one too many.
    write_all(tmp_ / "pkg/img/a.png", std::string(4194304, 'x'));
    write_all(tmp_ / "pkg/img/b.png", "y");
    write_all(tmp_ / "pkg/ui.js", "");
    write_all(tmp_ / "outside.js", "");
    // The link lies inside the package and its target outside, so its name alone does not show
    // where it leads.
    std::filesystem::create_symlink(tmp_ / "outside.js", tmp_ / "pkg/link.js");
  }

  // "ok" or the failure of both checks on a manifest with these members.
  std::string check(const json& contributes, std::vector<std::string> permissions = {},
                    std::optional<std::string> renderer = std::nullopt, std::vector<std::string> actions = {}) {
    // Only these four members are filled in, so an answer cannot come from any other part of the
    // manifest.
    records::PluginManifest m;
    m.contributes = contributes;
    m.permissions = std::move(permissions);
    m.renderer = std::move(renderer);
    m.rendererActions = std::move(actions);
    // Contributions are checked first, and the renderer is looked at only when they pass. A
    // renderer case must therefore pass contributions that are valid, such as null.
    if (auto ok = v::validate_contributions(tmp_ / "pkg", m); !ok) return ok.error().message;
    if (auto ok = v::validate_renderer(tmp_ / "pkg", m); !ok) return ok.error().message;
    return "ok";
  }

  TempDir tmp_;
};

// Many rows break more than one rule on purpose, and the answer shows which comes first. Nine
// agent extensions without the permission are refused for their number, and a setting with a blank
// title and an unknown type is refused for its title.
TEST_F(ManifestRules, SectionsAnswerTheirFirstFailingRule) {
  // Shared by the rows that refer to a command. " open" with a leading space finds it from a
  // global shortcut, but not from a shortcut setting, where the name has to match exactly.
  const json open_cmd = json::array({{{"id", "open"}}});
  // File endings are compared with their case, so tool.TS is refused before anyone asks whether it
  // exists. Skills and views may name a folder, such as "img". Two asset paths count as the same
  // once normalized, as "img/a.png" and "./img/a.png" do. An enum value or an "equals" of null is
  // not a scalar, and "args" set to null still counts as set.
  struct Case {
    // Null means that nothing is contributed and passes, while an empty array is refused because
    // it is not an object. A localized title needs at least one language, not English in
    // particular: {"fr": "x"} is enough for a view and {} is not.
    json contributes;
    // A section can need a permission even when it is empty, as windowAppearance does. For a
    // remote server the permission comes before the address, so the ftp url is not reported, but
    // an unknown transport such as "HTTP" is reported earlier still.
    std::vector<std::string> permissions;
    // Compared in full, so the wording counts. An empty model list passes for a provider with a
    // baseUrl and no authKind, and fails once authKind is "none". A corner radius of 25 is one
    // above the range of 0 to 24, and "#abc" fails because colours need six or eight digits.
    const char* answer;
  } cases[] = {
      {nullptr, {}, "ok"},
      {json::array(), {}, "PLUGIN_INVALID: contributes must be an object"},
      {{{"skills", json::object()}}, {}, "PLUGIN_INVALID: contributes.skills must be an array"},
      {{{"skills", json::array({"img"})}}, {}, "ok"},
      {{{"skills", json::array({"nope.md"})}}, {}, "PLUGIN_INVALID: skill file missing: nope.md"},
      {{{"agentExtensions", json::array({"a", "a", "a", "a", "a", "a", "a", "a", "a"})}}, {},
       "PLUGIN_INVALID: contributes.agentExtensions allows at most 8 entries"},
      {{{"agentExtensions", json::array({"ext/tool.TS"})}}, {"agent.extension"},
       "PLUGIN_INVALID: contributes.agentExtensions entries must be .ts or .js files"},
      {{{"agentExtensions", json::array({"ext/tool.mts"})}}, {"agent.extension"}, "ok"},
      {{{"settings", json::array({{{"key", "a.b-c_d"}, {"title", "T"}, {"type", "string"}}})}}, {}, "ok"},
      {{{"settings", json::array({{{"key", "1a"}, {"title", "T"}, {"type", "string"}}})}}, {},
       "PLUGIN_INVALID: setting key is missing or invalid"},
      {{{"settings", json::array({{{"key", "k"}, {"title", " "}, {"type", "nope"}}})}}, {},
       "PLUGIN_INVALID: setting k requires a title"},
      {{{"settings", json::array({{{"key", "k"}, {"title", "T"}, {"type", "color"}}})}}, {},
       "PLUGIN_INVALID: setting k has unsupported type color"},
      {{{"settings", json::array({{{"key", "k"}, {"title", "T"}, {"type", "boolean"}, {"secret", true}}})}}, {},
       "PLUGIN_INVALID: setting k cannot be secret in this release"},
      {{{"settings", json::array({{{"key", "k"}, {"title", "T"}, {"type", "select"},
                                   {"enum", json::array({{{"label", ""}, {"value", nullptr}}})}}})}},
       {}, "PLUGIN_INVALID: select setting k has an invalid enum option"},
      {{{"commands", open_cmd},
        {"settings", json::array({{{"key", "k"}, {"title", "T"}, {"type", "shortcut"}, {"command", " open"}}})}},
       {}, "PLUGIN_INVALID: shortcut setting k references an undeclared command"},
      {{{"commands", open_cmd}, {"globalShortcuts", json::array({{{"id", "g.1"}, {"command", " open"}}})}},
       {"keyboard.globalShortcut"}, "ok"},
      {{{"globalShortcuts", json::array({{{"id", "g"}, {"command", "open"}}})}}, {},
       "PLUGIN_INVALID: global shortcuts require the keyboard.globalShortcut permission"},
      {{{"composerTransforms", json::array({{{"id", "a.b"}}})}}, {"composer.transform"},
       "PLUGIN_INVALID: composer transform id is missing or invalid"},
      {{{"composerTransforms", json::array({{{"id", "t"}, {"title", {{"en", "x"}}}}})}}, {"composer.transform"},
       "PLUGIN_INVALID: composer transform t has an invalid title"},
      {{{"providers", json::array({{{"id", "p"}, {"name", "P"}, {"baseUrl", "https://x"}, {"models", json::array()}}})}},
       {"provider.register"}, "ok"},
      {{{"providers", json::array({{{"id", "p"}, {"name", "P"}, {"authKind", "none"}, {"baseUrl", "https://x"},
                                    {"models", json::array()}}})}},
       {"provider.register"}, "PLUGIN_INVALID: provider p may omit models only for an API-key provider with a baseUrl"},
      {{{"providers", json::array({{{"id", "p"}, {"name", "P"}, {"authKind", "oauth"}, {"models", json::array()}}})}},
       {"provider.register"}, "PLUGIN_INVALID: OAuth providers require the provider.oauth permission"},
      {{{"providers", json::array({{{"id", "p"}, {"name", "P"}, {"oauth", json::object()}, {"models", json::array()}}})}},
       {"provider.register"}, "PLUGIN_INVALID: provider p oauth metadata requires authKind oauth"},
      {{{"providers", json::array({{{"id", "p"}, {"name", "P"}, {"category", {{"en", "x"}}}}})}}, {"provider.register"},
       "PLUGIN_INVALID: provider p category must be a string or localized strings of at most 128 characters"},
      {{{"themes", json::array({{{"id", "t"}, {"label", "T"}, {"path", "themes.css"}}})}}, {},
       "PLUGIN_INVALID: themes require the ui.theme permission"},
      {{{"themes", json::array({{{"id", "t"}, {"label", "T"}, {"path", "themes.css"},
                                 {"assets", json::array({"img/a.png", "./img/a.png"})}}})}},
       {"ui.theme"}, "PLUGIN_INVALID: theme t declares asset ./img/a.png twice"},
      {{{"themes", json::array({{{"id", "t"}, {"label", "T"}, {"path", "themes.css"}, {"assets", json::array({"img/a.png"})}}})}},
       {"ui.theme"}, "ok"},
      {{{"themes", json::array({{{"id", "t"}, {"label", "T"}, {"path", "themes.css"},
                                 {"assets", json::array({"img/a.png", "img/b.png"})}}})}},
       {"ui.theme"}, "PLUGIN_INVALID: theme t assets exceed 4194304 bytes"},
      {{{"windowAppearance", json::object()}}, {}, "PLUGIN_INVALID: contributes.windowAppearance require the ui.window.appearance permission"},
      {{{"windowAppearance", {{"cornerRadius", 25}}}}, {"ui.window.appearance"},
       "PLUGIN_INVALID: contributes.windowAppearance.cornerRadius must be an integer from 0 to 24"},
      {{{"windowAppearance", {{"backgroundColor", {{"light", "#abc"}}}}}}, {"ui.window.appearance"},
       "PLUGIN_INVALID: windowAppearance.backgroundColor.light must be #rrggbb or #rrggbbaa"},
      {{{"views", json::array({{{"id", "v"}, {"title", {{"fr", "x"}}}, {"entry", "img"}}})}}, {"ui.view"}, "ok"},
      {{{"views", json::array({{{"id", "v"}, {"title", json::object()}, {"entry", "img"}}})}}, {"ui.view"},
       "PLUGIN_INVALID: view v requires a title"},
      {{{"mcpServers", json::array({{{"id", "m"}, {"transport", "HTTP"}}})}}, {},
       "PLUGIN_INVALID: mcp server m transport must be stdio or http"},
      {{{"mcpServers", json::array({{{"id", "m"}, {"transport", "http"}, {"url", "ftp://x"}}})}}, {},
       "PLUGIN_INVALID: remote mcp servers require the mcp.server.remote permission"},
      {{{"mcpServers", json::array({{{"id", "m"}, {"transport", "http"}, {"args", nullptr}}})}}, {"mcp.server.remote"},
       "PLUGIN_INVALID: mcp server m must not set command, args or env"},
      {{{"mcpServers", json::array({{{"id", "m"}, {"transport", "stdio"}, {"command", "my tool"}}})}}, {"mcp.server.local"},
       "PLUGIN_INVALID: mcp server m command is not an executable name"},
      {{{"mcpServers", json::array({{{"id", "m"}, {"transport", "stdio"}, {"command", "C:\\tools\\x.exe"}}})}},
       {"mcp.server.local"}, "PLUGIN_INVALID: absolute paths are not allowed"},
      {{{"mcpServers", json::array({{{"id", "m"}, {"transport", "stdio"}, {"command", "node"},
                                     {"enabledWhen", {{"setting", "s"}, {"equals", nullptr}}}}})}},
       {"mcp.server.local"}, "PLUGIN_INVALID: mcp server m enabledWhen.equals must be a scalar"},
      {{{"services", json::array({{{"id", "s"}}, {{"id", "s"}}})}}, {"background.service"},
       "PLUGIN_INVALID: duplicate service id s"},
      {{{"bus", {{"publish", json::array()}, {"subscribe", json::array({"a.**.b"})}}}}, {"bus.subscribe"},
       "PLUGIN_INVALID: bus subscribe pattern a.**.b is not valid"},
      // The first failing section wins.
      {{{"settings", json::array({1})}, {"bus", 1}}, {}, "PLUGIN_INVALID: contributes.settings entry must be an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.contributes, c.permissions), c.answer) << c.contributes.dump();
}

TEST_F(ManifestRules, RendererModule) {
  // Listing renderer actions is enough to require the permission, even without a renderer. Once
  // the permission is there, the absent renderer is the next thing reported.
  EXPECT_EQ(check(nullptr, {}, std::nullopt, {"go"}),
            "PLUGIN_INVALID: renderer modules require the renderer.extension permission");
  EXPECT_EQ(check(nullptr, {"renderer.extension"}, std::nullopt, {"go"}),
            "PLUGIN_INVALID: renderer whitelists require manifest.renderer");
  std::vector<std::string> many(20, "a");
  // Three equal entries come before the blank one, yet the blank is what gets reported.
  many[3] = " ";
  EXPECT_EQ(check(nullptr, {"renderer.extension"}, "ui.js", many),
            "PLUGIN_INVALID: manifest.rendererActions entries must be non-empty strings");
  // The ending is checked before the file is looked up, and with its case.
  EXPECT_EQ(check(nullptr, {"renderer.extension"}, "ui.JS"), "PLUGIN_INVALID: manifest.renderer must be a .js or .mjs module");
  // The target exists and ends in .js, so only following the link reveals the problem. This answer
  // differs from that for a file that does not exist.
  EXPECT_EQ(check(nullptr, {"renderer.extension"}, "link.js"),
            "PLUGIN_INVALID: renderer entry link.js resolves outside the plugin package");
  EXPECT_EQ(check(nullptr, {"renderer.extension"}, "gone.js"), "PLUGIN_INVALID: renderer entry missing: gone.js");
  EXPECT_EQ(check(nullptr, {"renderer.extension"}, "ui.js"), "ok");
}

TEST(ManifestPieces, KeysAssetsTopicsAndUrls) {
  // A function key may stand alone, with or without a leading zero; other keys need a modifier.
  // "F" is a letter and not a function key, so it passes only as "Ctrl+F".
  for (const char* ok : {"Ctrl+Shift+K", "Mod+Enter", "Alt+F4", "F12", "F05", "Ctrl+BracketLeft", "Shift+7", "Ctrl+F"})
    EXPECT_TRUE(v::check_shortcut_keys(ok)) << ok;
  // Names are matched exactly: lower-case "ctrl", spaces around the plus and the short form "Esc"
  // all fail. "Ctrl+Shift" has modifiers but no key, "Ctrl++" has an empty one, and F13 is past
  // the last function key allowed.
  for (const char* bad : {"K", "Enter", "F", "Ctrl", "Ctrl+Shift", "ctrl+K", "Ctrl+Esc", "Ctrl+F13", "Ctrl++", "Ctrl + K"})
    EXPECT_FALSE(v::check_shortcut_keys(bad)) << bad;
  // The value comes straight from the manifest as JSON, so a number has to be refused too.
  EXPECT_FALSE(v::check_shortcut_keys(1));

  // The "file:" prefix is removed and percent escapes are decoded.
  EXPECT_EQ(v::normalize_theme_asset("file:img%20dir/a.png"), "img dir/a.png");
  // The slash before the drive letter belongs to the URL form and goes too, leaving a plain
  // Windows path.
  EXPECT_EQ(v::normalize_theme_asset("file:///C:/fonts/a.woff2"), "C:/fonts/a.woff2");
  EXPECT_EQ(v::normalize_theme_asset("C:\\Windows\\Fonts\\a.woff2"), "C:/Windows/Fonts/a.woff2");
  // The ending is recognised in any case, but the path is returned as written, which matters where
  // file names are case-sensitive.
  EXPECT_EQ(v::normalize_theme_asset("IMG/A.PNG"), "IMG/A.PNG");
  // Refused for an unlisted type, a step upwards, node_modules, an empty segment, a colon that
  // does not follow a drive letter, an empty ending, or an escape whose digits are not
  // hexadecimal.
  for (const char* bad : {"img/a.gif", "fonts/a.woff", "img/../a.png", "node_modules/x/a.png", "img//a.png", "img:a.png",
                          "a.", "file:%zz.png"})
    EXPECT_FALSE(v::normalize_theme_asset(bad)) << bad;

  // The second argument tells whether wildcards are allowed: false for a topic to publish, true
  // for a pattern to subscribe to. "a.*" is therefore refused here, while "chat.*" passes below.
  for (const char* ok : {"chat.message", "a", "a1.b-c.d_e", "9x"}) EXPECT_TRUE(v::is_valid_bus_topic(ok, false)) << ok;
  // The last topic has nine segments, which is too many; the others have an empty segment, a bad
  // first character or a wildcard.
  for (const char* bad : {"", "a..b", ".a", "-a", "a.*", "a.b.c.d.e.f.g.h.i"}) EXPECT_FALSE(v::is_valid_bus_topic(bad, false)) << bad;
  for (const char* ok : {"chat.*", "*.updated", "chat.**", "**"}) EXPECT_TRUE(v::is_valid_bus_topic(ok, true)) << ok;
  // "**" may stand only as the last segment, and a star has to fill its segment, so "a*" fails.
  for (const char* bad : {"**.x", "a.**.b", "a*"}) EXPECT_FALSE(v::is_valid_bus_topic(bad, true)) << bad;

  // The scheme is matched without regard to case. Only an "@" ahead of the first slash after the
  // host marks credentials, so "/a@b" is plain path text. ":80" and "[]" leave the host empty, and
  // a bracket that is never closed makes it malformed.
  struct Url {
    const char* url;
    const char* answer;
  } urls[] = {
      {"HTTPS://Example.com/mcp", "ok"},
      {"http://[::1]:8080/x", "ok"},
      {"https://host/a@b", "ok"},
      {"ws://x", "PLUGIN_INVALID: mcp server m url must use http or https"},
      {"https:///x", "PLUGIN_INVALID: mcp server m url is missing a host"},
      {"https://:80/x", "PLUGIN_INVALID: mcp server m url is missing a host"},
      {"https://u:p@host/", "PLUGIN_INVALID: mcp server m url must not embed credentials"},
      {"https://[::1/x", "PLUGIN_INVALID: mcp server m url host is malformed"},
      {"https://[]/x", "PLUGIN_INVALID: mcp server m url is missing a host"},
  };
  for (const auto& u : urls) {
    // The first argument is the server id, which appears in each message.
    auto ok = v::check_mcp_server_url("m", u.url);
    EXPECT_EQ(ok ? std::string("ok") : ok.error().message, u.answer) << u.url;
  }
}

TEST(PackageTrust, HostsAndSchemes) {
  struct Case {
    const char* package;
    const char* catalog;
    const char* answer;
  } cases[] = {
      {" HTTPS://Raw.GitHubUserContent.com/a.kivplug ", "", "ok"},
      {"https://a.b.github.com/x", "", "ok"},
      {"https://evilgithub.com/x", "", "PLUGIN_MARKET_UNTRUSTED_HOST: evilgithub.com is not an allowed package host"},
      {"http://127.0.0.1:9000/x", "https://127.0.0.1:1/catalog.json", "ok"},
      {"http://127.0.0.1:9000/x", "https://market.example/c.json",
       "PLUGIN_MARKET_UNTRUSTED_HOST: 127.0.0.1 is not an allowed package host"},
      {"http://127.example.github.com/x", "", "PLUGIN_MARKET_UNTRUSTED_HOST: 127.example.github.com must be reached over https"},
      {"https://market.example/p", "https://market.example:8443/c.json", "ok"},
      {"https://market.example/p", "file:///c.json", "PLUGIN_MARKET_UNTRUSTED_HOST: market.example is not an allowed package host"},
      {"ftp://github.com/x", "", "PLUGIN_MARKET_UNTRUSTED_HOST: package url must use https"},
      {"https://", "", "PLUGIN_MARKET_UNTRUSTED_HOST: package url is missing a host"},
      {"https://user:pw@github.com/x", "", "PLUGIN_MARKET_UNTRUSTED_HOST: package url must not embed credentials"},
      {"https://[::1:80/x", "", "PLUGIN_MARKET_UNTRUSTED_HOST: package url host is malformed"},
  };
  for (const auto& c : cases) {
    auto ok = v::is_trusted_package_host(c.package, c.catalog);
    EXPECT_EQ(ok ? std::string("ok") : ok.error().message, c.answer) << c.package;
  }
  auto host = v::check_package_url("https://[::1]:443/x");
  ASSERT_TRUE(host);
  // The host comes back without brackets and port, so that it can be compared as a bare address.
  EXPECT_EQ(host->host, "::1");
}

TEST(Capabilities, SummarizedFromTheManifest) {
  records::PluginManifest m;
  // A section counts only when it holds something: the empty commands list is left out, while bus
  // is named because one of its two lists has an entry.
  m.contributes = json{{"commands", json::array()}, {"views", json::array({json::object()})},
                       {"bus", {{"publish", json::array()}, {"subscribe", json::array({"topic"})}}}};
  EXPECT_EQ(v::summarize_contributions(m), (std::vector<std::string>{"views", "bus"}));
  // Contributions that are not an object add nothing, even when the array is not empty.
  m.contributes = json::array({1});
  m.renderer = "r.js";
  // A renderer and a ui block without any values together give a single "rendererUi".
  m.ui = records::PluginUiMeta{};
  EXPECT_EQ(v::summarize_contributions(m), (std::vector<std::string>{"rendererUi"}));
}

}  // namespace
}  // namespace host::test
