/*
 * Drives a running host process through its terminal requests and checks what the shells and
 * programs behind them do. Tests send through ask() or its wrappers ok(), failure() and type(). A
 * terminal event met while an answer is awaited goes into one queue, which wait_output() and
 * until_exit() drain before they read more lines. Draining consumes events, so what one helper
 * took the next does not see. Process ids printed by the shells are looked up under /proc to learn
 * whether a close or a shutdown ended them, which ties these tests to Linux.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/base/base64.hpp"
#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A real pty with real bash: answers are matched by id, terminal events kept in arrival order.
class Terminal : public HostFixture {
 protected:
  // Events read but not yet looked at. ask() fills it as a side effect, so output that arrives
  // ahead of an answer is not lost. The helpers take from the front and drop events of other
  // terminals, so a test that watches two terminals at once cannot use them as they are.
  std::deque<Json> events;
  std::string home;

  void SetUp() override {
    home = tmp_ / "home";
    std::filesystem::create_directories(home);
    // This folder comes first on the host's PATH, so a script that a test writes there later as
    // bin/ssh is found ahead of an installed ssh.
    std::filesystem::create_directories(tmp_ / "bin");
    // getenv returns null when PATH is not set, and the fixed list then keeps sh, sleep and stty
    // within reach.
    const char* path = std::getenv("PATH");
    host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", tmp_ / "data"},
                                                       {"HOME", home},
                                                       {"COMSPEC", std::nullopt},
                                                       {"YORL_VODE_BASH", std::nullopt},
                                                       {"PATH", tmp_ / "bin" + ":" + (path ? path : "/usr/bin:/bin")}},
                                                      {},
                                                      {}});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a host
    // that refused the handshake.
    ASSERT_TRUE(ask("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }

  void TearDown() override {
    if (host_) host_->close_stdin();
  }

  // Sends one request and reads lines until the one that carries its id. Terminal events on the
  // way are queued; other lines that do not match are dropped, so only one request may be
  // outstanding at a time.
  Json ask(const std::string& method, const Json& params = Json::object()) {
    const int id = ++id_;
    host_->send_json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    for (;;) {
      // The 20 seconds apply to one line, not to the whole wait, so a steady stream of events
      // keeps the loop going. When no line comes, the test is marked failed and the caller gets an
      // empty object, with neither a result nor an error in it.
      auto line = host_->read_json(20s);
      EXPECT_TRUE(line) << method;
      if (!line) return Json::object();
      if (line->value("method", "") == "terminal.event") {
        events.push_back((*line)["params"]);
        continue;
      }
      if (line->value("id", 0) == id) return *line;
    }
  }

  // Fails the test without stopping it when the answer has no result. The caller then goes on with
  // an empty object.
  Json ok(const std::string& method, const Json& params) {
    Json answer = ask(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << answer.dump();
    return answer.value("result", Json::object());
  }

  // Flattens an error into one string that can be compared whole, such as "1404 NOT_FOUND terminal
  // t is not open". An answer without an error gives code 0 and two empty texts, which matches
  // none of the expected strings.
  std::string failure(const std::string& method, const Json& params) {
    const Json e = ask(method, params).value("error", Json::object());
    return std::to_string(e.value("code", 0)) + " " + e.value("data", Json::object()).value("errorCode", "") + " " +
           e.value("message", "");
  }

  // The text needs its own "\n" to make the shell run it. Returning means the host has accepted
  // the input, not that the shell has read it.
  void type(const std::string& id, const std::string& text) {
    ok("terminal.input", {{"terminalId", id}, {"data", base::base64_encode(text)}});
  }

  // The decoded output of `id` until it matches, reading further lines as needed.
  std::smatch wait_output(const std::string& id, const std::regex& pattern, std::string& out) {
    // The caller keeps `out` across calls, and each search starts at its beginning. A pattern that
    // matched earlier therefore matches again at once, so successive waits need different
    // patterns. The returned match points into `out` and is valid only until that string changes.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::smatch m;
    for (;;) {
      while (!events.empty()) {
        Json e = std::move(events.front());
        events.pop_front();
        if (e["terminalId"] == id && e["type"] == "output") out += *base::base64_decode(e["data"].get<std::string>());
      }
      // Searching the joined text rather than single events finds a match that was split over two
      // of them.
      if (std::regex_search(out, m, pattern)) return m;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no match in: " << out;
        return m;
      }
      // The short limit brings the loop back to its deadline check about once a second even when
      // the terminal is silent.
      if (auto line = host_->read_json(1s); line && line->value("method", "") == "terminal.event")
        events.push_back((*line)["params"]);
    }
  }

  // Every event of `id` until its exit event, which must be the last.
  std::vector<Json> until_exit(const std::string& id) {
    // Collects the output events as well, so a caller can check what came before the exit. It
    // returns on the exit event and leaves anything queued behind it untouched.
    std::vector<Json> seen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (!events.empty()) {
        Json e = std::move(events.front());
        events.pop_front();
        if (e["terminalId"] != id) continue;
        seen.push_back(e);
        if (e["type"] == "exit") return seen;
      }
      if (auto line = host_->read_json(1s); line && line->value("method", "") == "terminal.event")
        events.push_back((*line)["params"]);
    }
    ADD_FAILURE() << "no exit event for " << id;
    return seen;
  }

  // The resident memory of a process, in bytes.
  static std::size_t resident_bytes(pid_t pid) {
    // The line looks like "VmRSS:   2048 kB". Cutting six characters leaves the number, stoull
    // skips the blanks and stops at the unit, and 2048 * 1024 gives 2097152 bytes. A process that
    // no longer exists yields 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
  }

  // The stat line reads "pid (name) state ...", so the state letter follows the closing bracket. A
  // file that cannot be read counts as gone.
  static bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    return text.find(") Z") != std::string::npos;  // only a zombie left for the reaper
  }
  // Polls, because a signalled process takes a moment to disappear and these processes are not
  // children of the test that it could wait for.
  static bool gone_within_2s(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!gone(pid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Starts one process that leaves the terminal's session and one that ignores hang-ups; their pids.
  std::pair<pid_t, pid_t> start_escapees(const std::string& id, std::string& out) {
    // Each sh prints its own $$ and then execs sleep, which keeps the pid, so the number read is
    // that of the process that must end. An ignored HUP stays ignored across exec. The typed line
    // echoes "ESC1=$$" without digits, so the patterns below match only what the commands print.
    type(id, "setsid sh -c 'echo ESC1=$$; exec sleep 301' & sh -c 'trap \"\" HUP; echo ESC2=$$; exec sleep 302' &\n");
    const pid_t setsid_child = std::stoi(wait_output(id, std::regex("ESC1=(\\d+)"), out)[1]);
    const pid_t deaf_child = std::stoi(wait_output(id, std::regex("ESC2=(\\d+)"), out)[1]);
    return {setsid_child, deaf_child};
  }
};

// Follows one terminal through its whole life: size limits, input, resize, reopening, close, and
// requests sent after the close.
TEST_F(Terminal, OpenTypeResizeAndClose) {
  const Json opened = ok("terminal.open", {{"sessionId", "s1"}, {"cols", 9000}, {"rows", 1}});
  const std::string id = opened["terminalId"];
  EXPECT_TRUE(std::regex_match(id, std::regex("local_term_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // Sizes out of range are pulled to a bound: 9000 columns become 500 and 1 row becomes 5. The
  // zeros sent further down are handled differently and give the default of 80 by 24.
  EXPECT_EQ(opened["cols"], 500);
  EXPECT_EQ(opened["rows"], 5);
  EXPECT_EQ(opened["replay"], "");
  EXPECT_EQ(opened["cwd"], home);

  std::string out;
  // The quotes keep the echoed command line from matching: it shows h""i, and only the command's
  // output shows hi.
  type(id, "echo h\"\"i\n");
  wait_output(id, std::regex("\\bhi\\r?\\n"), out);
  ok("terminal.resize", {{"terminalId", id}, {"cols", 100}, {"rows", 30}});
  type(id, "stty size\n");
  wait_output(id, std::regex("30 100"), out);

  // Opening again hands back the same terminal with what it printed so far, at the new size.
  const Json again = ok("terminal.open", {{"sessionId", " s1 "}, {"cols", 0}, {"rows", 0}});
  // The id was sent with blanks around it and still names the same session, so no second shell is
  // started.
  EXPECT_EQ(again["terminalId"], id);
  EXPECT_EQ(again["cols"], 80);
  EXPECT_EQ(again["rows"], 24);
  EXPECT_NE(base::base64_decode(again["replay"].get<std::string>())->find("30 100"), std::string::npos);

  // $$ is the shell and $! the job it put in the background, so the test can check that closing
  // ends both.
  type(id, "sleep 300 & echo PIDS $$ $!\n");
  auto pids = wait_output(id, std::regex("PIDS (\\d+) (\\d+)"), out);
  const pid_t shell = std::stoi(pids[1]);
  const pid_t sleeper = std::stoi(pids[2]);
  EXPECT_EQ(ok("terminal.close", {{"terminalId", id}}), (Json{{"ok", true}}));
  auto tail = until_exit(id);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back()["type"], "exit");
  // Writing i + 1 < size leaves out the last event, the exit, and does not wrap around as size - 1
  // would on an empty list.
  for (std::size_t i = 0; i + 1 < tail.size(); ++i) EXPECT_EQ(tail[i]["type"], "output");
  // Checked without a grace period: by the time the exit event is out, the shell and its job must
  // already be dead.
  EXPECT_TRUE(gone(shell));
  EXPECT_TRUE(gone(sleeper));
  EXPECT_EQ(failure("terminal.input", {{"terminalId", id}, {"data", base::base64_encode("x")}}),
            "1404 NOT_FOUND terminal " + id + " is not open");
  // Closing a terminal that has already ended is answered with success, unlike input, which is
  // refused.
  EXPECT_EQ(ok("terminal.close", {{"terminalId", id}}), (Json{{"ok", true}}));
}

TEST_F(Terminal, ExitedShellIsReplacedOnTheNextOpen) {
  const std::string id = ok("terminal.open", {{"sessionId", "s2"}})["terminalId"];
  type(id, "exit 3\n");
  auto tail = until_exit(id);
  ASSERT_FALSE(tail.empty());
  // The shell's own exit status travels in the event, here the 3 from "exit 3".
  EXPECT_EQ(tail.back()["code"], 3);
  EXPECT_EQ(failure("terminal.resize", {{"terminalId", id}, {"cols", 90}}), "1404 NOT_FOUND terminal " + id + " is not open");
  const std::string next = ok("terminal.open", {{"sessionId", "s2"}})["terminalId"];
  // The session name is free again after the exit, so opening it starts a new terminal with a new
  // id instead of handing back the dead one.
  EXPECT_NE(next, id);
  ok("terminal.closeSession", {{"sessionId", "s2"}});
  until_exit(next);
}

TEST_F(Terminal, ParameterRefusals) {
  // The terminal "t" is not open in any of these cases. Bad input data is still reported as a
  // parameter error, so the data is checked before the terminal is looked up; only the well-formed
  // "YWJj" gets as far as NOT_FOUND. The oversized input is measured after decoding: 262145 bytes
  // is 256 * 1024 + 1.
  const std::pair<std::pair<std::string, Json>, std::string> cases[] = {
      {{"terminal.write", Json::object()}, "1002 INVALID_PARAMS unknown terminal method: terminal.write"},
      {{"terminal.Open", Json::object()}, "1002 INVALID_PARAMS unknown terminal method: terminal.Open"},
      {{"terminal.open", {{"sessionId", "  "}}}, "1002 INVALID_PARAMS sessionId is invalid"},
      {{"terminal.open", {{"sessionId", "a\tb"}}}, "1002 INVALID_PARAMS sessionId is invalid"},
      {{"terminal.open", {{"sessionId", std::string(513, 's')}}}, "1002 INVALID_PARAMS sessionId is invalid"},
      {{"terminal.input", {{"terminalId", "t"}, {"data", "abc"}}}, "1002 INVALID_PARAMS data must be base64"},
      {{"terminal.input", {{"terminalId", "t"}, {"data", ""}}}, "1002 INVALID_PARAMS data is invalid"},
      {{"terminal.input", {{"terminalId", "t"}, {"data", "YWJj\nYWJj"}}}, "1002 INVALID_PARAMS data is invalid"},
      {{"terminal.input", {{"terminalId", "t"}, {"data", base::base64_encode(std::string(262145, 'x'))}}},
       "1002 INVALID_PARAMS terminal input is too large"},
      {{"terminal.input", {{"terminalId", "t"}, {"data", "YWJj"}}}, "1404 NOT_FOUND terminal t is not open"},
      {{"terminal.openRemote", {{"sessionId", "r"}, {"program", "SSH"}, {"args", Json::array()}}},
       "1002 INVALID_PARAMS unsupported remote terminal program"},
      {{"terminal.openRemote", {{"sessionId", "r"}, {"program", "ssh"}}}, "1002 INVALID_PARAMS args are invalid"},
      {{"terminal.openRemote", {{"sessionId", "r"}, {"program", "ssh"}, {"args", {"a\u0085"}}}},
       "1002 INVALID_PARAMS args are invalid"},
      {{"terminal.openRemote", {{"sessionId", "r"}, {"program", "ssh"}, {"args", Json::array()}, {"env", {{"PATH", "x"}}}}},
       "1002 INVALID_PARAMS env is invalid"},
      {{"terminal.openRemote",
        {{"sessionId", "r"}, {"program", "ssh"}, {"args", Json::array()}, {"env", {{"DISPLAY", "a\rb"}}}}},
       "1002 INVALID_PARAMS env is invalid"},
  };
  for (const auto& [request, expected] : cases) EXPECT_EQ(failure(request.first, request.second), expected) << expected;
  EXPECT_EQ(ok("terminal.close", {{"terminalId", "never-opened"}}), (Json{{"ok", true}}));
}

TEST_F(Terminal, RemoteTerminalStartsSshFromAnArgumentVector) {
  const std::string record = tmp_ / "ssh-record";
  {
    // The inner block closes the stream, so the script is complete on disk before the host is
    // asked to run it.
    std::ofstream ssh(tmp_ / "bin/ssh");
    // Prints each argument between brackets on its own line, which makes an empty argument and one
    // with blanks visible, and then the environment.
    ssh << "#!/bin/sh\n{ for a in \"$@\"; do printf 'ARG<%s>\\n' \"$a\"; done; env; } > '" << record << "'\necho recorded\n";
  }
  std::filesystem::permissions(tmp_ / "bin/ssh", std::filesystem::perms::owner_all);
  const Json opened = ok("terminal.openRemote", {{"sessionId", "remote"},
                                                 {"program", " ssh "},
                                                 {"args", {"-t", "", "host; rm -rf x"}},
                                                 {"env", {{"SSH_ASKPASS_REQUIRE", "force"}, {"KIV_SSH_ASKPASS_SECRET", "askpass-secret-q7"}}},
                                                 {"cols", -5},
                                                 {"rows", 1.5}});
  // A negative number and a fraction are not clamped to the lower bound but replaced by the
  // defaults, 80 and 24.
  EXPECT_EQ(opened["cols"], 80);
  EXPECT_EQ(opened["rows"], 24);
  const std::string id = opened["terminalId"];
  // Waiting for the exit ensures that the script has finished writing the record before it is
  // read.
  until_exit(id);
  std::ifstream in(record);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The argument with a semicolon arrives in one piece, so no shell has split or run it, and the
  // empty argument is kept in its place.
  EXPECT_NE(text.find("ARG<-t>\nARG<>\nARG<host; rm -rf x>\n"), std::string::npos) << text;
  // The first two variables come from the request; the two that describe the terminal were not in
  // it and are added by the host.
  for (const char* line : {"SSH_ASKPASS_REQUIRE=force\n", "KIV_SSH_ASKPASS_SECRET=askpass-secret-q7\n", "TERM=xterm-256color\n",
                           "COLORTERM=truecolor\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(host_->stderr_text().find("askpass-secret-q7"), std::string::npos);
}

TEST_F(Terminal, ShellThatOutlivesItsOutputNeverHangsClose) {
  {
    std::ofstream ssh(tmp_ / "bin/ssh");
    // With all three streams moved to /dev/null the script no longer holds the terminal through
    // them, yet it lives on and ignores the hang-up. Neither the end of output nor SIGHUP can
    // therefore stand for its end.
    ssh << "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\ntrap '' HUP\nsleep 300\n";
  }
  std::filesystem::permissions(tmp_ / "bin/ssh", std::filesystem::perms::owner_all);
  const std::string id = ok("terminal.openRemote", {{"sessionId", "quiet"}, {"program", "ssh"}, {"args", Json::array()}})["terminalId"];
  // Gives the script time to redirect its streams and set its trap; closing earlier would test an
  // ordinary script.
  std::this_thread::sleep_for(200ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("terminal.close", {{"terminalId", id}}), (Json{{"ok", true}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto tail = until_exit(id);
  ASSERT_FALSE(tail.empty());
  // Death by a signal is reported as 128 plus its number, so SIGKILL, which is 9, gives 137. This
  // shows that the close went beyond a hang-up.
  EXPECT_EQ(tail.back()["code"], 128 + SIGKILL);
}

TEST_F(Terminal, CloseEndsWhatLeftTheSessionOrIgnoresHangups) {
  const std::string id = ok("terminal.open", {{"sessionId", "s"}})["terminalId"];
  std::string out;
  const auto [setsid_child, deaf_child] = start_escapees(id, out);
  ok("terminal.close", {{"terminalId", id}});
  until_exit(id);
  EXPECT_TRUE(gone_within_2s(setsid_child));
  EXPECT_TRUE(gone_within_2s(deaf_child));
}

TEST_F(Terminal, ShutdownClosesEveryTerminal) {
  const std::string id = ok("terminal.open", {{"sessionId", "s"}})["terminalId"];
  std::string out;
  // The echo of this line shows "PID $$", so only the printed number matches.
  type(id, "echo PID $$\n");
  const pid_t shell = std::stoi(wait_output(id, std::regex("PID (\\d+)"), out)[1]);
  // The setsid child holds the pty open: shutdown must not wait on that terminal's output.
  const auto [setsid_child, deaf_child] = start_escapees(id, out);
  host_->close_stdin();
  // An exit code of 0 means the host ended in good order after its stdin was closed, with three
  // processes still running in the terminal.
  EXPECT_EQ(host_->wait(), 0) << host_->stderr_text();
  EXPECT_TRUE(gone_within_2s(shell));
  EXPECT_TRUE(gone_within_2s(setsid_child));
  EXPECT_TRUE(gone_within_2s(deaf_child));
}

// Nobody reads the host's stdout while a program floods its terminal: the pty holds up the
// program, the host does not queue the flood, and once the shell reads again it gets every
// byte in order, and answers too.
TEST_F(Terminal, AShellThatStopsReadingHoldsUpTheProgramNotTheHost) {
  const std::string id = ok("terminal.open", {{"sessionId", "flood"}})["terminalId"];
  // exec puts seq in the shell's place, so the flood comes from the terminal's own process.
  type(id, "exec seq 1000000000\n");
  const std::size_t before = resident_bytes(host_->pid());
  std::this_thread::sleep_for(20s);
  const std::size_t after = resident_bytes(host_->pid());
  // 64u << 20 is 67108864 bytes. Growth beyond that would mean the host is storing the output
  // nobody reads.
  EXPECT_LT(after, before + (64u << 20)) << "grew from " << before << " to " << after;

  // Sent by hand instead of through ask(), because the answer may come behind a long backlog and
  // the notifications ahead of it are needed as well.
  const int health = ++id_;
  host_->send_json({{"jsonrpc", "2.0"}, {"id", health}, {"method", "app.health"}, {"params", Json::object()}});
  std::vector<Json> notes;
  auto answer = host_->read_answer(health, 60s, &notes);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->contains("result")) << answer->dump();
  std::string out;
  // Order matters: events were read while the input was being acknowledged, before anything that
  // is now in notes.
  for (auto& e : events)
    if (e["terminalId"] == id && e["type"] == "output") out += *base::base64_decode(e["data"].get<std::string>());
  for (const auto& n : notes)
    if (n["params"]["terminalId"] == id && n["params"]["type"] == "output")
      out += *base::base64_decode(n["params"]["data"].get<std::string>());
  events.clear();
  // The shell's echo and its mode switches come first.
  const std::size_t first = out.find("\r1\r\n2\r\n");
  // The search text begins with the carriage return before the first number, so first + 1 is the
  // position of the "1". Each step then takes the text up to "\r\n" and moves two bytes on; a
  // number cut off at the end of the backlog is not compared.
  ASSERT_NE(first, std::string::npos) << out.substr(0, 200);
  long expected = 1;
  std::size_t at = first + 1;
  for (std::size_t end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2, ++expected)
    ASSERT_EQ(out.substr(at, end - at), std::to_string(expected)) << "at byte " << at;
  EXPECT_GT(expected, 100'000) << "the program hardly ran";
  ok("terminal.close", {{"terminalId", id}});
  until_exit(id);
}

// A program that never reads its input: a large paste is queued and answered at once, and
// neither closing the terminal nor the host's own end waits on it.
TEST_F(Terminal, InputAProgramDoesNotReadHoldsNothingUp) {
  // The quotes in the command serve as in the first test: only the output reads READY, and seeing
  // it means the shell has reached the line that ends in sleep.
  const std::string id = ok("terminal.open", {{"sessionId", "deaf"}})["terminalId"];
  std::string out;
  type(id, "echo RE\"\"ADY; exec sleep 1000\n");
  wait_output(id, std::regex("READY\\r?\\n"), out);
  std::string paste;
  while (paste.size() < 65'536) paste += std::string(63, 'p') + "\n";
  // The loop above adds 64 bytes a round, 63 letters and a newline, so the paste is 1024 lines or
  // 65536 bytes. The time taken covers both requests.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("terminal.input", {{"terminalId", id}, {"data", base::base64_encode(paste)}}), (Json{{"ok", true}}));
  EXPECT_EQ(ok("terminal.close", {{"terminalId", id}}), (Json{{"ok", true}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  host_->close_stdin();
  EXPECT_EQ(host_->wait(5s), 0) << host_->stderr_text();
}

}  // namespace
}  // namespace host::test
