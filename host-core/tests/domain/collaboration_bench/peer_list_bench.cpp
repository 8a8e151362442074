// session.collaboration.list over a database whose list shows 100 sessions, against one that
// shows 10; every listed session has two workers, three messages and a finished turn, and both
// databases carry the same 2,000 sessions that are not listed. Prints the best of twenty runs
// of each and their ratio. The aim: the per-session cost stays flat, a ratio under 15.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "stores/db/database.hpp"
#include "domain/session_collaboration/projections.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace host;
using Clock = std::chrono::steady_clock;

// Without a test framework, a failed statement prints its message and ends the run, so no timing
// comes from a half-filled database.
void must(const Result<std::int64_t>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    std::exit(1);
  }
}

db::DbConnection build(const std::string& dir, int listed) {
  auto opened = db::repositories::open_database(dir + "/kiv.sqlite", startup_services::owner_open_options());
  if (!opened) std::exit(1);
  db::DbConnection db = std::move(*opened);
  // One transaction spans all the inserts; otherwise SQLite would commit each statement separately
  // and the setup would be far slower.
  must(db.execute("BEGIN"));
  // Numbered parameters are reused: ?1 is both id and title, ?3 both times.
  auto session = [&](const std::string& id, const char* mode, std::int64_t at) {
    must(db.execute("INSERT INTO sessions (id, title, mode, created_at, updated_at) VALUES (?1, ?1, ?2, ?3, ?3)", id,
                    mode, at));
  };
  // These sessions have the mode "plan", while the listed ones have "agent". They come first
  // because the messages below name "other-1" as their source.
  for (int i = 0; i < 2000; ++i) session("other-" + std::to_string(i), "plan", i);
  for (int i = 0; i < listed; ++i) {
    const std::string id = "peer-" + std::to_string(i);
    session(id, "agent", 1'000'000 + i);
    must(db.execute("INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, ?2, 'completed', 1)",
                    id + "-turn", id));
    for (int w = 0; w < 2; ++w) {
      const std::string worker = id + "-worker-" + std::to_string(w);
      // Workers are "plan" sessions too and must not add to the expected list size.
      session(worker, "plan", 5);
      must(db.execute("INSERT INTO session_collaboration_links (session_id, created_by_session_id, plugin_id, "
                      "created_at) VALUES (?1, ?2, 'p', ?3)",
                      worker, id, w));
    }
    // The message id also serves as its idempotency key, so no two messages share one.
    for (int m = 0; m < 3; ++m)
      must(db.execute(
          "INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, "
          "target_session_id, target_title, kind, content, status, idempotency_key, remaining_hops, "
          "permission_ceiling, created_at, updated_at) VALUES (?1, 'p', 'other-1', 'o', ?2, ?2, 'message', 'hi', "
          "'completed', ?1, 8, 'ask', ?3, ?3)",
          id + "-m" + std::to_string(m), id, m));
  }
  must(db.execute("COMMIT"));
  return db;
}

// Keeps the fastest run, since other load on the machine can only add time. The start value is
// larger than any real measurement.
double best_of(db::DbConnection& db, int runs, std::size_t expected) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto list = session_collaboration::projections::list_peer_sessions(db);
    // The clock is read before the result is checked, so the check isn't timed.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A wrong list size ends the run, because a ratio of incomplete lists would mean nothing.
    if (!list || (*list)["sessions"].size() != expected) {
      std::fprintf(stderr, "unexpected list\n");
      std::exit(1);
    }
    best = std::min(best, ms);
  }
  return best;
}

}  // namespace

int main() {
  // Declared before the connections, so both databases are closed before their directories are
  // destroyed.
  test::TempDir small_dir, large_dir;
  auto small = build(small_dir.path(), 10);
  auto large = build(large_dir.path(), 100);
  const double t10 = best_of(small, 20, 10);
  const double t100 = best_of(large, 20, 100);
  std::printf("list of 10: %.3f ms\nlist of 100: %.3f ms\nratio: %.2f (aim: under 15)\n", t10, t100, t100 / t10);
  // Ten times as many listed sessions at a flat cost each gives a ratio near 10 or below. From 15
  // upward the program returns 1, so a script can detect it.
  return t100 / t10 < 15 ? 0 : 1;
}
