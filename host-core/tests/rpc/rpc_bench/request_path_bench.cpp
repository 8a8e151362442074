// The request path and start-up of the built host against a bare echo child, over the same
// pipes and the same driver, in paired rounds:
//  - app.health one at a time, 32 in flight as a sliding window, and 32 sent as one batch;
//  - the host's CPU time (user + system, every thread) per request with 32 in flight;
//  - start-up to the handshake answer on an empty data folder and on one with 100,000
//    sessions of a few messages each (rows and transcripts), against starting the echo child
//    and one echo round trip; and the start after a run that wrote to some sessions and was
//    killed, against the start after the same run stopped cleanly; session.list of the
//    100,000 sessions, its peak against the size of its answer.
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/bench_child.hpp"
#include "paired.hpp"

namespace {

using host::bench::Child;
using host::bench::PinnedApart;

// YORL_BENCH_HOST_BINARY runs another build of the host (an older one, to compare).
const char* host_binary() {
  const char* other = std::getenv("YORL_BENCH_HOST_BINARY");
  return other && *other ? other : YORL_HOST_BINARY;
}

constexpr const char* kHealth = R"({"jsonrpc":"2.0","id":7,"method":"app.health"})"
                                "\n";
constexpr const char* kHandshake = R"({"jsonrpc":"2.0","id":1,"method":"app.handshake","params":{"protocolVersion":11}})"
                                   "\n";

std::string make_folder() {
  char tmpl[] = "/tmp/yorl-reqpath-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

void sequential(Child& c, int n) {
  for (int i = 0; i < n; ++i) {
    c.send(kHealth);
    c.receive(1);
  }
}

// 32 outstanding at every moment: each answer read lets one more request go.
void sliding(Child& c, int n) {
  constexpr int kWindow = 32;
  std::string window;
  for (int i = 0; i < kWindow; ++i) window += kHealth;
  c.send(window);
  for (int sent = kWindow; sent < n; ++sent) {
    c.receive(1);
    c.send(kHealth);
  }
  c.receive(kWindow);
}

// 32 written at once, then their 32 answers read, again and again.
void batches(Child& c, int n) {
  std::string batch;
  for (int i = 0; i < 32; ++i) batch += kHealth;
  for (int done = 0; done < n; done += 32) {
    c.send(batch);
    c.receive(32);
  }
}

// User plus system time of every thread of `pid`, in seconds, from the kernel's own
// nanosecond count (the clock-tick figures of /proc/<pid>/stat move in 10 ms steps).
double cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) std::abort();
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Milliseconds from the start of the process to its handshake answer; its exit is not counted.
double start_to_handshake(const std::string& data_dir) {
  const auto t0 = Clock::now();
  Child c(host_binary(), data_dir);
  c.send(kHandshake);
  const std::string answer = c.line();
  const double ms = ms_since(t0);
  if (answer.find("\"result\"") == std::string::npos) {
    std::fprintf(stderr, "handshake failed: %s\n", answer.c_str());
    std::abort();
  }
  return ms;
}

double start_echo(const std::string& data_dir) {
  const auto t0 = Clock::now();
  Child c(YORL_ECHO_BINARY, data_dir);
  c.send(kHandshake);
  c.receive(1);
  return ms_since(t0);
}

void exec_sql(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "fixture failed: %s\n", error ? error : "?");
    std::abort();
  }
}

constexpr int kMessagesPerSession = 3;

std::string session_id(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "bench-session-%06d", i);
  return id;
}

// The same words the rows below hold, so the index and the transcripts agree.
std::string message_text(int i, int k) {
  return "message " + std::to_string(k) + " of session " + std::to_string(i) +
         ", a few words about the work at hand and the next step";
}

// A data folder whose database the host created, then filled with `count` sessions of a few
// messages each: the rows, the index and one small transcript per session.
std::string folder_with_sessions(int count) {
  const std::string dir = make_folder();
  start_to_handshake(dir);
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/kiv.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
  const std::string n = std::to_string(count), per = std::to_string(kMessagesPerSession);
  exec_sql(db, "BEGIN");
  exec_sql(db, ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                ") INSERT INTO sessions (id, title, last_seq, created_at, updated_at) "
                "SELECT printf('bench-session-%06d', i), printf('Session %d', i), " + per +
                ", 1700000000000 + i, 1700000000000 + i FROM n")
                   .c_str());
  exec_sql(db, ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
                "), k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j + 1 < " + per +
                ") INSERT INTO messages (id, session_id, seq, role, text, created_at, streaming) "
                "SELECT printf('bench-%06d-m%d', i, j), printf('bench-session-%06d', i), j, 'user', "
                "printf('message %d of session %d, a few words about the work at hand and the next step', j, i), "
                "1700000000000 + j, 0 FROM n, k")
                   .c_str());
  exec_sql(db, "COMMIT");
  sqlite3_close(db);
  std::filesystem::create_directories(dir + "/sessions");
  for (int i = 1; i <= count; ++i) {
    const std::string id = session_id(i);
    std::string text = R"({"type":"session","schema":1,"sessionId":")" + id + R"(","createdAt":"2023-11-14T22:13:20.000Z"})" "\n";
    for (int k = 0; k < kMessagesPerSession; ++k) {
      char mid[32];
      std::snprintf(mid, sizeof mid, "bench-%06d-m%d", i, k);
      text += R"({"type":"message","id":")" + std::string(mid) + R"(","role":"user","blocks":[{"text":")" +
              message_text(i, k) + R"(","type":"text"}],"createdAt":"2023-11-14T22:13:20.00)" + std::to_string(k) +
              R"(Z"})" "\n";
    }
    std::ofstream(dir + "/sessions/" + id + ".jsonl", std::ios::binary) << text;
  }
  // Written behind the host's back, so its next start sweeps them once; the rounds then
  // measure the restarts that follow an orderly stop.
  start_to_handshake(dir);
  return dir;
}

// Start-up to the handshake answer in `folder_of(round)`, paired with starting the echo
// child. The ratio's target is the millisecond target over the echo's median start.
template <typename FolderOf>
void bench_startup(const std::string& name, FolderOf folder_of, int rounds, double target_ms) {
  const std::string echo_dir = make_folder();
  std::vector<double> host_ms, echo_ms, ratios;
  for (int r = 0; r < rounds; ++r) {
    const std::string d = folder_of(r);
    double h = 0, e = 0;
    if (r % 2 == 0) {
      e = start_echo(echo_dir);
      h = start_to_handshake(d);
    } else {
      h = start_to_handshake(d);
      e = start_echo(echo_dir);
    }
    host_ms.push_back(h);
    echo_ms.push_back(e);
    ratios.push_back(h / e);
  }
  yorl::bench::print_value(name + "_ms", host_ms, "ms", target_ms);
  yorl::bench::print_ratio(name + "_vs_echo_start", ratios, target_ms / yorl::bench::spread(echo_ms).median);
  std::filesystem::remove_all(echo_dir);
}

}  // namespace

int main() {
  const int rounds = yorl::bench::rounds();
  const std::string dir = make_folder();
  {
    const PinnedApart placement;
    Child host(host_binary(), dir, placement.children());
    host.send(kHandshake);
    host.receive(1);
    Child echo(YORL_ECHO_BINARY, dir, placement.children());
    // The driver's noise floor: a second echo child in the host's place.
    Child other_echo(YORL_ECHO_BINARY, dir, placement.children());
    sequential(host, 200);  // warm: the pool's workers exist, the caches are filled

    // One at a time, the two children take turns in short blocks inside every round, so a burst
    // of load on this shared machine lands on both rather than on one side of a round.
    const auto in_blocks = [&](Child& subject) {
      constexpr int kBlocks = 40, kBlock = 100;
      std::vector<double> ratios;
      for (int r = 0; r < rounds; ++r) {
        double h = 0, e = 0;
        for (int b = 0; b < kBlocks; ++b) {
          const bool subject_first = (r + b) % 2 == 0;
          if (subject_first) h += yorl::bench::seconds_of([&] { sequential(subject, kBlock); });
          e += yorl::bench::seconds_of([&] { sequential(echo, kBlock); });
          if (!subject_first) h += yorl::bench::seconds_of([&] { sequential(subject, kBlock); });
        }
        ratios.push_back(h / e);
      }
      return ratios;
    };
    yorl::bench::print_ratio("host_health_sequential_vs_echo", in_blocks(host), 3.0);
    yorl::bench::print_ratio("echo_sequential_vs_echo", in_blocks(other_echo), 0.0);
    constexpr int kInFlight = 8192;
    yorl::bench::paired("host_health_32_sliding_vs_echo", 8.0, [&] { sliding(echo, kInFlight); },
                        [&] { sliding(host, kInFlight); }, rounds);
    yorl::bench::paired("host_health_32_batch_vs_echo", 8.0, [&] { batches(echo, kInFlight); },
                        [&] { batches(host, kInFlight); }, rounds);

    std::vector<double> cpu_us;
    for (int r = 0; r < rounds; ++r) {
      const double before = cpu_seconds(host.pid());
      if (r % 2 == 0)
        sliding(host, kInFlight);
      else
        batches(host, kInFlight);
      cpu_us.push_back((cpu_seconds(host.pid()) - before) * 1e6 / kInFlight);
    }
    yorl::bench::print_value("host_health_32_cpu_per_request", cpu_us, "us", 30.0);
  }
  std::filesystem::remove_all(dir);

  // A new folder every round: the database is created and migrated, as on a first start.
  {
    const std::string parent = make_folder();
    bench_startup("host_start_empty_folder", [&](int r) { return parent + "/" + std::to_string(r); }, rounds, 100.0);
    std::filesystem::remove_all(parent);
  }
  {
    const std::string opened = make_folder();
    start_to_handshake(opened);
    bench_startup("host_start_opened_empty_folder", [&](int) { return opened; }, rounds, 100.0);
    std::filesystem::remove_all(opened);
  }
  {
    const std::string big = folder_with_sessions(100000);
    bench_startup("host_start_100k_sessions", [&](int) { return big; }, rounds, 200.0);
    // The start after a run that wrote to 100 of the sessions and was then killed, against the
    // start after the same run stopped cleanly: only what the run wrote is checked again.
    std::vector<double> after_kill, after_stop, ratios;
    int next_message = 0;
    const auto run_then = [&](bool kill) {
      Child c(host_binary(), big);
      c.send(kHandshake);
      c.receive(1);
      // Twenty at a time: the host answers more than 32 in flight as overloaded.
      for (int batch = 0; batch < 5; ++batch) {
        std::string writes;
        for (int k = 0; k < 20; ++k) {
          const int session = 1 + (next_message * 997) % 100000;
          writes += R"({"jsonrpc":"2.0","id":9,"method":"session.appendMessage","params":{"sessionId":")" +
                    session_id(session) + R"(","message":{"id":"after-)" + std::to_string(next_message++) +
                    R"(","role":"user","content":"one more line","createdAt":"2024-01-01T00:00:00.000Z"}}})" "\n";
        }
        c.send(writes);
        const std::string first = c.line();
        if (first.find("\"result\"") == std::string::npos) {
          std::fprintf(stderr, "append failed: %s\n", first.c_str());
          std::abort();
        }
        c.receive(19);
      }
      if (kill) ::kill(c.pid(), SIGKILL);
      // else the child's end closes its input: the host stops cleanly
    };
    for (int r = 0; r < rounds; ++r) {
      double killed = 0, stopped = 0;
      for (bool kill : r % 2 == 0 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
        run_then(kill);
        (kill ? killed : stopped) = start_to_handshake(big);
      }
      after_kill.push_back(killed);
      after_stop.push_back(stopped);
      ratios.push_back(killed / stopped);
    }
    yorl::bench::print_value("host_start_100k_sessions_after_kill_ms", after_kill, "ms", 0.0);
    yorl::bench::print_value("host_start_100k_sessions_after_stop_ms", after_stop, "ms", 0.0);
    yorl::bench::print_ratio("host_start_100k_after_kill_vs_after_stop", ratios, 2.0);

    // session.list of the 100,000 sessions in a fresh host: its peak against the answer's size,
    // and its time against the start's.
    std::vector<double> list_ms, peak_vs_answer;
    for (int r = 0; r < rounds; ++r) {
      Child c(host_binary(), big);
      c.send(kHandshake);
      c.receive(1);
      const auto t0 = Clock::now();
      const std::string answer = c.call(R"({"jsonrpc":"2.0","id":2,"method":"session.list"})");
      list_ms.push_back(ms_since(t0));
      peak_vs_answer.push_back(static_cast<double>(c.finish()) / static_cast<double>(answer.size()));
    }
    yorl::bench::print_value("host_session_list_100k_ms", list_ms, "ms", 0.0);
    yorl::bench::print_ratio("host_session_list_100k_peak_vs_answer", peak_vs_answer, 3.0);
    std::filesystem::remove_all(big);
  }
  return 0;
}
