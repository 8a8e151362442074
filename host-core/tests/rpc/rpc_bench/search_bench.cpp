// search.query on a data folder of 20,000 sessions of ten messages of varied words:
//  - the peak memory of 32 searches in flight against the same 32 one at a time, each in a
//    freshly started host, the two orders alternating round by round;
//  - 32 searches one after another against the same SQL in the sqlite3 program on the same
//    database (FTS5's own snippet in place of the host's), both warm, alternating.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "paired.hpp"
#include "support/bench_child.hpp"

namespace {

using host::bench::Child;

// YORL_BENCH_HOST_BINARY runs another build of the host (an older one, to compare).
const char* host_binary() {
  const char* other = std::getenv("YORL_BENCH_HOST_BINARY");
  return other && *other ? other : YORL_HOST_BINARY;
}

constexpr const char* kHandshake = R"({"jsonrpc":"2.0","id":1,"method":"app.handshake","params":{"protocolVersion":11}})"
                                   "\n";
constexpr int kSessions = 20000, kMessagesPerSession = 10;

void exec_sql(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "fixture failed: %s\n", error ? error : "?");
    std::abort();
  }
}

// A vocabulary whose words come up as in prose: a few very often, most rarely.
std::string word(unsigned n) {
  static const char* kSyllables[] = {"ka", "lo", "mer", "tin", "sa", "vo", "rel", "dun", "pi", "gha", "nor", "tes"};
  std::string w;
  do {
    w += kSyllables[n % 12];
    n /= 12;
  } while (n > 0);
  return w;
}

std::string message_text(unsigned seed) {
  std::string text;
  for (int i = 0; i < 24; ++i) {
    seed = seed * 1103515245u + 12345u;
    const unsigned r = (seed >> 8) % 10000;
    text += word(r * r / 40000);  // skewed towards small numbers: the common words
    text += ' ';
  }
  return text;
}

std::string make_folder() {
  char tmpl[] = "/tmp/yorl-search-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  {
    Child c(host_binary(), dir);
    c.send(kHandshake);
    c.receive(1);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/kiv.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
  exec_sql(db, "BEGIN");
  sqlite3_stmt* session = nullptr;
  sqlite3_stmt* message = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO sessions (id, title, last_seq, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)", -1,
                     &session, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (id, session_id, seq, role, text, created_at, streaming) "
                     "VALUES (?1, ?2, ?3, 'user', ?4, ?5, 0)",
                     -1, &message, nullptr);
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "search-bench-" + std::to_string(i);
    sqlite3_bind_text(session, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(session, 2, ("Session " + std::to_string(i)).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(session, 3, kMessagesPerSession);
    sqlite3_bind_int64(session, 4, 1700000000000 + i);
    if (sqlite3_step(session) != SQLITE_DONE) std::abort();
    sqlite3_reset(session);
    for (int k = 0; k < kMessagesPerSession; ++k) {
      const std::string mid = id + "-m" + std::to_string(k);
      const std::string text = message_text(static_cast<unsigned>(i * kMessagesPerSession + k));
      sqlite3_bind_text(message, 1, mid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(message, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(message, 3, k);
      sqlite3_bind_text(message, 4, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(message, 5, 1700000000000 + i * 100 + k);
      if (sqlite3_step(message) != SQLITE_DONE) std::abort();
      sqlite3_reset(message);
    }
  }
  sqlite3_finalize(session);
  sqlite3_finalize(message);
  exec_sql(db, "COMMIT");
  sqlite3_close(db);
  return dir;
}

// Eight phrases, from a word in most messages to a two-word phrase in few, four times over.
std::vector<std::string> phrases() {
  const std::vector<std::string> eight = {word(0), word(3), word(40), word(700), word(1) + " " + word(2),
                                          word(5) + " " + word(0), word(2000), word(9) + " " + word(11)};
  std::vector<std::string> out;
  for (int round = 0; round < 4; ++round) out.insert(out.end(), eight.begin(), eight.end());
  return out;
}

std::string search_line(int id, const std::string& phrase) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "search.query"},
                        {"params", {{"query", phrase}, {"limit", 20}}}}
             .dump() +
         "\n";
}

// The host's SQL for a phrase, with FTS5's snippet.
std::string cli_sql(const std::string& phrase) {
  const std::string match = "'\"" + phrase + "\"'";
  return "WITH hits AS (SELECT m.id, m.mid, m.session_id, s.title, m.role, m.created_at FROM messages_fts "
         "JOIN messages m ON m.mid = messages_fts.rowid JOIN sessions s ON s.id = m.session_id "
         "WHERE messages_fts MATCH " + match + " ORDER BY m.created_at DESC LIMIT 20) "
         "SELECT hits.id, hits.session_id, hits.title, hits.role, hits.created_at, "
         "(SELECT snippet(messages_fts, -1, '', '', '...', 16) FROM messages_fts "
         "WHERE messages_fts MATCH " + match + " AND messages_fts.rowid = hits.mid) FROM hits;\n"
         "SELECT 'END';\n";
}

// Peak resident size of a fresh host that answers the searches in flight or one at a time.
double peak_mib(const std::string& dir, const std::vector<std::string>& lines, bool in_flight) {
  Child host(host_binary(), dir);
  host.send(kHandshake);
  host.receive(1);
  if (in_flight) {
    std::string all;
    for (const auto& l : lines) all += l;
    host.send(all);
    host.receive(static_cast<int>(lines.size()));
  } else {
    for (const auto& l : lines) {
      host.send(l);
      host.receive(1);
    }
  }
  return static_cast<double>(host.finish()) / (1024.0 * 1024.0);
}

}  // namespace

int main() {
  const int rounds = yorl::bench::rounds();
  const std::string dir = make_folder();
  const auto list = phrases();
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < list.size(); ++i) lines.push_back(search_line(100 + static_cast<int>(i), list[i]));

  std::vector<double> together, apart, ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = 0, t = 0;
    if (r % 2 == 0) {
      t = peak_mib(dir, lines, true);
      a = peak_mib(dir, lines, false);
    } else {
      a = peak_mib(dir, lines, false);
      t = peak_mib(dir, lines, true);
    }
    together.push_back(t);
    apart.push_back(a);
    ratios.push_back(t / a);
  }
  yorl::bench::print_value("search_query_32_in_flight_peak_mib", together, "MiB", 0.0);
  yorl::bench::print_value("search_query_32_one_at_a_time_peak_mib", apart, "MiB", 0.0);
  yorl::bench::print_ratio("search_query_32_in_flight_peak_vs_one_at_a_time", ratios, 2.0);

  // The sqlite3 program reads its statements from a pipe: a script stands in for its command
  // line, which the driver does not pass.
  const std::string script = dir + "/sqlite3-cli";
  std::ofstream(script) << "#!/bin/sh\nexec sqlite3 -batch '" << dir << "/kiv.sqlite'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Child host(host_binary(), dir);
  host.send(kHandshake);
  host.receive(1);
  Child cli(script.c_str(), dir);
  const auto host_searches = [&] {
    for (const auto& l : lines) {
      host.send(l);
      host.receive(1);
    }
  };
  const auto cli_searches = [&] {
    for (const auto& phrase : list) {
      cli.send(cli_sql(phrase));
      while (cli.line() != "END") {
      }
    }
  };
  host_searches();  // warm: both have read the index once
  cli_searches();
  yorl::bench::paired("search_query_32_vs_sqlite3_cli", 1.2, cli_searches, host_searches, rounds);
  host.finish();
  cli.finish();
  std::filesystem::remove_all(dir);
  return 0;
}
