// The built program against a real X server (Xvfb), real X clients, xterm and zenity.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <thread>

#include "live_desktop.h"
#include "methods/ax_snapshot.h"

namespace computer_control::testing {
namespace {

using nlohmann::json;

std::map<std::string, std::string> noDesktop(const std::string &home) {
  return {{"DISPLAY", "-"}, {"DBUS_SESSION_BUS_ADDRESS", "-"}, {"HOME", home}};
}

std::string unbase64(const std::string &in) {
  std::string out;
  int bits = 0;
  uint32_t acc = 0;
  for (char c : in) {
    const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char *at = c ? std::strchr(abc, c) : nullptr;
    if (!at) continue;
    acc = (acc << 6) | uint32_t(at - abc);
    if ((bits += 6) >= 8) out += char((acc >> (bits -= 8)) & 0xFF);
  }
  return out;
}

struct Png {
  uint32_t width = 0, height = 0;
  std::string rows;  // filter byte and RGB per row
};

Png decodePng(const std::string &file) {
  Png png;
  std::string idat;
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(file[at])) << 24 | uint32_t(uint8_t(file[at + 1])) << 16 | uint32_t(uint8_t(file[at + 2])) << 8 |
           uint8_t(file[at + 3]);
  };
  for (size_t at = 8; at + 12 <= file.size();) {
    uint32_t length = be32(at);
    std::string type = file.substr(at + 4, 4);
    if (type == "IHDR") png.width = be32(at + 8), png.height = be32(at + 12);
    if (type == "IDAT") idat += file.substr(at + 8, length);
    at += 12 + length;
  }
  uLongf size = uLongf(png.height) * (png.width * 3 + 1);
  png.rows.resize(size);
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(png.rows.data()), &size, reinterpret_cast<const Bytef *>(idat.data()),
                       idat.size()),
            Z_OK);
  return png;
}

TEST(LiveProgram, AnswersOnlyWhatItAcceptsAndExitsAtEndOfInput) {
  TempDir home;
  Program p(noDesktop(home.path()));
  p.child().write("\n[1]\n{\"id\":\"1\",\"method\":\"ping\"}\n\"Ping\"\n");
  json ping = p.call("ping");
  EXPECT_EQ(ping["result"], (json{{"permissionsGranted", false},
                                  {"accessibility", false},
                                  {"screenRecording", false},
                                  {"inputMonitoring", false},
                                  {"semantic", true}}));
  EXPECT_EQ(p.call("desktop_move")["error"]["code"], "COMPUTER_CONTROL_PERMISSION_REQUIRED");
  EXPECT_EQ(p.call("desktop_windows_list")["result"], (json{{"windows", json::array()}}));
  p.child().write("{\"id\":99,\"method\":\"Ping\"}");  // no line feed before the end
  p.child().closeInput();
  EXPECT_EQ(p.child().readLine(), R"({"error":{"message":"unknown method: Ping"},"id":99})");
  EXPECT_EQ(p.child().wait(), 0);
}

TEST(LiveProgram, ScreenshotAndWindowsOfTheFocusedWindow) {
  Xvfb x;
  TempDir home;
  // The client's class names its desktop entry, which names the application.
  std::filesystem::create_directories(home.path() + "/.local/share/applications");
  std::ofstream(home.path() + "/.local/share/applications/cc-test.desktop")
      << "[Desktop Entry]\nType=Application\nName=Cc Test App\nExec=cc_test_client\nStartupWMClass=CcTest\n";
  Child window({CC_TEST_CLIENT, "window", "1E5AA0", "Grüße", "100", "120", "200", "150", "focus"}, {{"DISPLAY", x.display()}});
  ASSERT_TRUE(window.readLine());
  Child popup({CC_TEST_CLIENT, "window", "FF0000", "popup", "0", "0", "50", "50", "override"}, {{"DISPLAY", x.display()}});
  ASSERT_TRUE(popup.readLine());
  Program p({{"DISPLAY", x.display()}, {"DBUS_SESSION_BUS_ADDRESS", "-"}, {"HOME", home.path()}});

  EXPECT_EQ(p.call("ping", 3)["result"], (json{{"permissionsGranted", true},
                                              {"accessibility", true},
                                              {"screenRecording", true},
                                              {"inputMonitoring", true},
                                              {"semantic", true}}));
  json shot = p.call("desktop_screenshot")["result"];
  EXPECT_EQ(shot["target"]["pid"], window.pid());
  EXPECT_EQ(shot["target"]["windowTitle"], "Grüße");
  EXPECT_EQ(shot["target"]["name"], "Cc Test App");
  EXPECT_EQ(shot["target"]["bundleIdentifier"], "cc-test");
  EXPECT_EQ(shot["target"]["executablePath"], std::string(CC_TEST_CLIENT));
  std::string url = shot["screenshotDataURL"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  Png png = decodePng(unbase64(url.substr(prefix.size())));
  EXPECT_EQ(png.width, 400u);
  EXPECT_EQ(png.height, 300u);
  for (size_t row : {size_t(0), size_t(299)})
    for (size_t col : {size_t(0), size_t(399)}) {
      size_t at = row * (png.width * 3 + 1) + 1 + col * 3;
      EXPECT_EQ(png.rows.substr(at, 3), std::string("\x1E\x5A\xA0", 3)) << row << "," << col;
    }

  json windows = p.call("desktop_windows_list")["result"]["windows"];
  ASSERT_EQ(windows.size(), 1u) << windows;  // the override-redirect popup is not listed
  EXPECT_EQ(windows[0]["name"], "Grüße");
  EXPECT_EQ(windows[0]["pid"], window.pid());
  EXPECT_EQ(windows[0]["bounds"], (json{{"X", 100.0}, {"Y", 120.0}, {"Width", 200.0}, {"Height", 150.0}}));
  EXPECT_EQ(windows[0]["executablePath"], std::string(CC_TEST_CLIENT));
  EXPECT_EQ(windows[0]["owner"], "Cc Test App");

  // The running application is listed once, as running, ahead of its own desktop entry.
  json apps = p.call("desktop_apps_list")["result"]["apps"];
  int listed = 0;
  for (const json &a : apps) {
    if (a["appId"] != "cc-test") continue;
    listed++;
    EXPECT_EQ(a, (json{{"appId", "cc-test"}, {"bundleIdentifier", "cc-test"}, {"name", "Cc Test App"}, {"running", true},
                       {"executablePath", CC_TEST_CLIENT}}));
  }
  EXPECT_EQ(listed, 1);

  // A capture session: the outline, a screenshot with the target kept from its start, the end.
  EXPECT_EQ(p.call("startFrontmostAppshotCapture", {{"requestId", "s"}})["result"]["target"]["pid"], window.pid());
  EXPECT_EQ(p.call("nextAppshotCaptureUpdate", {{"requestId", "s"}})["result"]["update"],
            (json{{"type", "axText"}, {"text", "AXUnknown"}}));
  json update = p.call("nextAppshotCaptureUpdate", {{"requestId", "s"}})["result"]["update"];
  EXPECT_EQ(update["screenshotDataURL"], url);
  EXPECT_EQ(update["target"], shot["target"]);
  EXPECT_EQ(p.call("nextAppshotCaptureUpdate", {{"requestId", "s"}})["result"]["update"], (json{{"type", "completed"}}));

  // Accessibility without a bus: the application is one silent node.
  json state = p.call("desktop_ax_get_state")["result"];
  EXPECT_EQ(state["nodes"], (json::array({{{"token", "e0"}, {"role", "AXUnknown"}}})));
}

TEST(LiveProgram, OutlivesItsXServerWithoutAWordOnStandardError) {
  TempDir home;
  std::string errors = home.path() + "/stderr";
  auto x = std::make_unique<Xvfb>();
  Child window({CC_TEST_CLIENT, "window", "00FF00", "w", "10", "10", "50", "50", "focus"}, {{"DISPLAY", x->display()}});
  ASSERT_TRUE(window.readLine());
  Program p({{"DISPLAY", x->display()}, {"DBUS_SESSION_BUS_ADDRESS", "-"}, {"HOME", home.path()}}, errors);
  EXPECT_EQ(p.call("desktop_windows_list")["result"]["windows"].size(), 1u);
  EXPECT_EQ(p.call("startInputRecording")["result"], json::object());
  x.reset();  // the server goes away under the program
  EXPECT_EQ(p.call("desktop_windows_list")["result"], (json{{"windows", json::array()}}));
  EXPECT_TRUE(p.call("desktop_screenshot")["result"].contains("screenshotDataURL"));
  EXPECT_TRUE(p.call("desktop_paste", {{"text", "x"}})["result"]["ok"]);
  EXPECT_EQ(p.call("stopInputRecording")["result"], (json{{"events", json::array()}}));
  EXPECT_TRUE(p.call("ping")["result"]["semantic"]);
  p.child().closeInput();
  EXPECT_EQ(p.child().wait(), 0);
  EXPECT_EQ(readFile(errors), "");
}

TEST(LiveProgram, TypesKeysIntoXterm) {
  Xvfb x;
  TempDir home;
  std::string file = home.path() + "/typed";
  Child term({"xterm", "-u8", "-geometry", "80x24+0+0", "-e", "sh", "-c", "cat > " + file},
             {{"DISPLAY", x.display()}, {"LC_ALL", "C.UTF-8"}});
  Program p({{"DISPLAY", x.display()}, {"DBUS_SESSION_BUS_ADDRESS", "-"}, {"HOME", home.path()}});
  ASSERT_TRUE(eventually([&] {
    json windows = p.call("desktop_windows_list")["result"]["windows"];
    for (const json &w : windows)
      if (w["pid"] == term.pid()) return true;
    return false;
  }));
  ASSERT_EQ(p.call("desktop_move", {{"point", {{"x", 0.1}, {"y", 0.1}}}})["result"], (json{{"ok", true}}));
  // A client busy elsewhere reads its keys, and the keymap, only later: the characters that
  // have no key of their own must still be there to read.
  ASSERT_EQ(kill(term.pid(), SIGSTOP), 0);
  EXPECT_EQ(p.call("desktop_type", {{"text", "wörld 😀\n"}})["result"]["ok"], true);
  for (const char *combo : {"a+b", "cmd + c", "Shift+Z", "return"})
    EXPECT_EQ(p.call("desktop_keypress", {{"combo", combo}})["result"], (json{{"ok", true}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(kill(term.pid(), SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return readFile(file) == "wörld 😀\nbZ\n"; })) << readFile(file);
}

TEST(LiveProgram, TypesMoreDistinctCharactersThanTheKeymapHasSpareCodes) {
  Xvfb x;
  TempDir home;
  std::string file = home.path() + "/typed";
  Child term({"xterm", "-u8", "-geometry", "80x24+0+0", "-e", "sh", "-c", "cat > " + file},
             {{"DISPLAY", x.display()}, {"LC_ALL", "C.UTF-8"}});
  Program p({{"DISPLAY", x.display()}, {"DBUS_SESSION_BUS_ADDRESS", "-"}, {"HOME", home.path()}});
  ASSERT_TRUE(eventually([&] {
    json windows = p.call("desktop_windows_list")["result"]["windows"];
    for (const json &w : windows)
      if (w["pid"] == term.pid()) return true;
    return false;
  }));
  ASSERT_EQ(p.call("desktop_move", {{"point", {{"x", 0.1}, {"y", 0.1}}}})["result"], (json{{"ok", true}}));
  // Some twenty key codes are spare on this keymap: the codes lent to the first letters are
  // lent again to later ones, and the first letters come back at the end.
  const std::string greek = "αβγδεζηθικλμνξοπρστυφχψω ", cyrillic = "абвгдежзийклмнопрстуфхцчшщ ";
  const std::string text = greek + cyrillic + "αщ\n";
  EXPECT_EQ(p.call("desktop_type", {{"text", text}})["result"]["ok"], true);
  EXPECT_EQ(p.call("desktop_type", {{"text", "ö" + greek + "\n"}})["result"]["ok"], true);
  std::string expected = text + "ö" + greek + "\n";
  EXPECT_TRUE(eventually([&] { return readFile(file) == expected; })) << readFile(file);
}

TEST(LiveProgram, GivesTheKeymapBackAsItWasWhenItEnds) {
  Xvfb x;
  TempDir home;
  std::map<std::string, std::string> env{{"DISPLAY", x.display()}};
  auto keymap = [&] {
    Child reader({CC_TEST_CLIENT, "keymap"}, env);
    return reader.readAll();
  };
  std::string before = keymap();
  ASSERT_NE(before, "");
  Program p({{"DISPLAY", x.display()}, {"DBUS_SESSION_BUS_ADDRESS", "-"}, {"HOME", home.path()}});
  EXPECT_EQ(p.call("desktop_type", {{"text", "ö😀"}})["result"]["ok"], true);
  p.child().closeInput();
  EXPECT_EQ(p.child().wait(), 0);
  EXPECT_EQ(keymap(), before);
}

TEST(LiveProgram, PasteServesTheTextThenWhatTheClipboardHeld) {
  Xvfb x;
  TempDir home;
  std::map<std::string, std::string> env{{"DISPLAY", x.display()}};
  std::string image = std::string("\x89PNG\r\n\x1a\nnot really an image\0with a zero", 40);
  std::ofstream(home.path() + "/image.png", std::ios::binary) << image;
  Child owner({CC_TEST_CLIENT, "own", "image/png", home.path() + "/image.png"}, env);
  ASSERT_EQ(owner.readLine(), "owned");
  Program p({{"DISPLAY", x.display()}, {"DBUS_SESSION_BUS_ADDRESS", "-"}, {"HOME", home.path()}});

  // The reader asks the moment the program owns the clipboard, well within the paste's pause.
  Child during({CC_TEST_CLIENT, "read-next", "UTF8_STRING"}, env);
  ASSERT_EQ(during.readLine(), "waiting");
  std::thread paste([&] { EXPECT_EQ(p.call("desktop_paste", {{"text", "pasted"}})["result"]["ok"], true); });
  EXPECT_EQ(during.readAll(2000), "pasted");
  paste.join();

  Child after({CC_TEST_CLIENT, "read", "image/png"}, env);
  EXPECT_EQ(after.readAll(2000), image);
  Child text({CC_TEST_CLIENT, "read", "UTF8_STRING"}, env);
  EXPECT_EQ(text.wait(), 1);  // only the image was held before
}

TEST(LiveProgram, PasteKeepsALargeImageSentInPieces) {
  Xvfb x;
  TempDir home;
  std::map<std::string, std::string> env{{"DISPLAY", x.display()}};
  std::string image(300000, '\0');
  for (size_t i = 0; i < image.size(); i++) image[i] = char(i * 7 % 251);
  std::ofstream(home.path() + "/big.png", std::ios::binary) << image;
  Child owner({CC_TEST_CLIENT, "own", "image/png", home.path() + "/big.png", "incr"}, env);
  ASSERT_EQ(owner.readLine(), "owned");
  Program p({{"DISPLAY", x.display()}, {"DBUS_SESSION_BUS_ADDRESS", "-"}, {"HOME", home.path()}});
  EXPECT_EQ(p.call("desktop_paste", {{"text", "pasted"}})["result"]["ok"], true);
  Child after({CC_TEST_CLIENT, "read", "image/png"}, env);
  std::string got = after.readAll(5000);
  EXPECT_EQ(got.size(), image.size());
  EXPECT_TRUE(got == image);
}

TEST(LiveProgram, RecordsClicksAndKeyPresses) {
  Xvfb x;
  TempDir home;
  Program p({{"DISPLAY", x.display()}, {"DBUS_SESSION_BUS_ADDRESS", "-"}, {"HOME", home.path()}});
  EXPECT_EQ(p.call("startInputRecording")["result"], json::object());
  Child user({CC_TEST_CLIENT, "click", "320", "200"}, {{"DISPLAY", x.display()}});
  EXPECT_EQ(user.wait(), 0);
  json click = p.call("nextInputEvent", {{"timeoutMs", 3000}})["result"]["event"];
  EXPECT_EQ(click["action"], "click");
  EXPECT_EQ(click["params"], json::object());
  EXPECT_EQ(click["target"]["point"], (json{{"x", 0.25}, {"y", 0.25}}));
  EXPECT_EQ(click["target"]["display"]["bounds"], (json{{"x", 0.0}, {"y", 0.0}, {"width", 1280.0}, {"height", 800.0}}));

  EXPECT_EQ(p.call("desktop_keypress", {{"combo", "ctrl+shift+t"}})["result"]["ok"], true);
  json key = p.call("nextInputEvent", {{"timeoutMs", 3000}})["result"]["event"];
  EXPECT_EQ(key["action"], "keypress");
  EXPECT_EQ(key["params"], (json{{"combo", "ctrl+shift+keycode-28"}}));
  EXPECT_EQ(p.call("desktop_type", {{"text", "Hi"}})["result"]["ok"], true);
  EXPECT_EQ(p.call("nextInputEvent", {{"timeoutMs", 3000}})["result"]["event"]["params"], (json{{"text", "H"}}));
  EXPECT_EQ(p.call("nextInputEvent", {{"timeoutMs", 3000}})["result"]["event"]["params"], (json{{"text", "i"}}));

  // A wheel turn is one click a line, at most 100 of them, each recorded as one line down.
  EXPECT_EQ(p.call("desktop_scroll", {{"amount", INT64_MIN}, {"point", {{"x", 0.5}, {"y", 0.5}}}})["result"]["ok"], true);
  int lines = 0;
  for (json e; !(e = p.call("nextInputEvent", {{"timeoutMs", 1000}})["result"]["event"]).is_null(); lines++)
    EXPECT_EQ(e["params"], (json{{"amount", -1}}));
  EXPECT_EQ(lines, 100);
  EXPECT_EQ(p.call("stopInputRecording")["result"], (json{{"events", json::array()}}));
}

TEST(LiveProgram, ListsAndLaunchesDesktopEntriesWithoutAShell) {
  TempDir home;
  std::string apps = home.path() + "/.local/share/applications";
  std::filesystem::create_directories(apps);
  auto entry = [&](const std::string &name, const std::string &body) {
    std::ofstream(apps + "/" + name) << "[Desktop Entry]\nType=Application\n" << body;
  };
  entry("good.desktop", "Name=Good\nExec=/usr/bin/touch " + home.path() + "/G %U\n");
  entry("bad.desktop", "Name=bad\nExec=/bin/echo hi;/usr/bin/touch " + home.path() + "/F\n");
  entry("hidden.desktop", "Name=Hidden\nNoDisplay=true\nExec=true\n");
  entry("Zed.desktop", "Exec=true\n");
  std::ofstream(home.path() + "/stray.desktop") << "[Desktop Entry]\nType=Application\nExec=/usr/bin/touch " << home.path()
                                                << "/S\n";
  Program p(noDesktop(home.path()));

  json list = p.call("desktop_apps_list")["result"]["apps"];
  std::vector<std::string> ours;
  for (const json &a : list)
    if (a["executablePath"].get<std::string>().starts_with(apps)) ours.push_back(a["name"]);
  EXPECT_EQ(ours, (std::vector<std::string>{"bad", "Good", "Zed"}));
  for (const json &a : list) {
    if (a["name"] != "Good") continue;
    EXPECT_EQ(a, (json{{"appId", "good"}, {"bundleIdentifier", "good"}, {"name", "Good"}, {"running", false},
                         {"executablePath", apps + "/good.desktop"}}));
  }

  EXPECT_EQ(p.call("desktop_launch_app", {{"appId", 5}})["error"], (json{{"message", "appId is required"}}));
  struct Refusal {
    std::string id, code, message;
  } refusals[] = {
      {"../x", "COMPUTER_CONTROL_UNSUPPORTED_OPERATION", "application not found: ../x"},
      {"/bin/sh", "COMPUTER_CONTROL_UNSUPPORTED_OPERATION", "launch_app only accepts .app bundles"},
      {home.path() + "/stray.desktop", "COMPUTER_CONTROL_UNSUPPORTED_OPERATION",
       "application not found: " + home.path() + "/stray.desktop"},
      {apps + "/../applications/good.desktop", "COMPUTER_CONTROL_UNSUPPORTED_OPERATION",
       "application not found: " + apps + "/../applications/good.desktop"},
  };
  for (const Refusal &r : refusals)
    EXPECT_EQ(p.call("desktop_launch_app", {{"appId", r.id}})["error"], (json{{"code", r.code}, {"message", r.message}}));

  EXPECT_EQ(p.call("desktop_launch_app", {{"appId", "bad"}})["result"], (json{{"ok", true}, {"target", json::object()}}));
  EXPECT_EQ(p.call("desktop_launch_app", {{"appId", apps + "/good.desktop"}})["result"]["ok"], true);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(home.path() + "/G"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/F"));
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/S"));
}

}  // namespace
}  // namespace computer_control::testing
