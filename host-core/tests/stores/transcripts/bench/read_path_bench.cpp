// The read path of the built host on one session of 100,000 messages of about 150 bytes
// (a 27 MB transcript, every message also in the search index):
//   - 32 search.query and 32 message pages in flight against the same 32 one after another;
//   - the warm last page against reading those lines in C plus one echo round trip;
//   - the first page of a freshly started host, and its first 32 pages at once against one
//     after another (peak RSS and time);
//   - the peak RSS of a whole session.get against the transcript's size.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "paired.hpp"
#include "stores/transcripts/transcript.hpp"
#include "support/bench_child.hpp"

extern char** environ;

namespace {

using host::records::Json;
using host::records::MessageRecord;
namespace bench = yorl::bench;

constexpr int kMessages = 100000;
constexpr int kInFlight = 32;
const char* const kSession = "big-session";

using host::bench::Child;

std::string request(int id, const std::string& method, const Json& params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// Messages shaped like a long working session: user asks, assistant answers, and every
// fifth message a tool call with its arguments and result.
MessageRecord message(int i) {
  MessageRecord m;
  m.id = "msg-" + std::to_string(i);
  m.createdAt = "2025-03-01T10:00:00.000Z";
  if (i % 5 == 4) {
    m.role = "tool";
    m.toolName = "Read";
    m.blocks = Json::array({Json{{"type", "tool_call"},
                                 {"callId", "call-" + std::to_string(i)},
                                 {"args", {{"path", "src/file" + std::to_string(i % 97) + ".cpp"}}},
                                 {"result", "ok"},
                                 {"status", "done"}}});
  } else {
    m.role = i % 5 % 2 ? "assistant" : "user";
    m.blocks = Json::array({Json{{"type", "text"},
                                 {"text", "step " + std::to_string(i) + " of the plan: résumé the parser work, "
                                          "then check the cache \xE6\x97\xA5\xE6\x9C\xAC and words, and a few more of them for good measure"}}});
    if (m.role == "assistant") m.meta = Json{{"modelId", "model-a"}};
  }
  return m;
}

struct Stand {
  std::string host_binary;
  std::string data_dir;
  std::string transcript;
  std::uintmax_t transcript_size = 0;

  std::unique_ptr<Child> start_host() const {
    auto host = std::make_unique<Child>(host_binary.c_str(), data_dir);
    std::string answer = host->call(request(0, "app.handshake", {{"protocolVersion", 11}}));
    if (answer.find("\"result\"") == std::string::npos) throw std::runtime_error("handshake: " + answer);
    return host;
  }
};

// Writes the transcript without a session row; the host's start-up sweep then restores the
// row and indexes every message, as after a lost database.
Stand make_stand() {
  Stand s;
  // Another build of the host (the one before a change) can be measured by the same driver.
  const char* other = std::getenv("YORL_BENCH_HOST_BINARY");
  if (!other || !*other) other = std::getenv("YORL_READ_PATH_HOST");
  s.host_binary = other && *other ? other : YORL_HOST_BINARY;
  char tmpl[] = "/tmp/yorl-read-path-bench-XXXXXX";
  s.data_dir = ::mkdtemp(tmpl);
  std::vector<MessageRecord> messages;
  messages.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) messages.push_back(message(i));
  std::filesystem::create_directories(s.data_dir + "/sessions");
  if (!host::transcripts::write_transcript(s.data_dir, kSession, "2025-03-01T10:00:00.000Z", messages, {}))
    throw std::runtime_error("write transcript");
  s.transcript = s.data_dir + "/sessions/" + kSession + ".jsonl";
  s.transcript_size = std::filesystem::file_size(s.transcript);
  auto host = s.start_host();
  std::string got = host->call(request(1, "session.get", {{"id", kSession}, {"messageLimit", 1}}));
  if (got.find("\"messageEnd\":" + std::to_string(kMessages)) == std::string::npos)
    throw std::runtime_error("the session was not restored: " + got.substr(0, 300));
  std::fprintf(stderr, "transcript %s: %.1f MB, %d messages\n", s.transcript.c_str(), s.transcript_size / 1e6,
               kMessages);
  return s;
}

// Sends every request at once and waits for all answers. Neither side builds the answers
// into strings: the driver's own work on their bytes would weigh on both alike.
void in_flight(Child& host, const std::vector<std::string>& requests) {
  std::string all;
  for (const auto& r : requests) all += r + "\n";
  host.send(all);
  host.receive(static_cast<int>(requests.size()));
}

void one_after_another(Child& host, const std::vector<std::string>& requests) {
  for (const auto& r : requests) {
    host.send(r + "\n");
    host.receive(1);
  }
}

// Every request answers a result, checked once before the timed rounds.
void check_answers(Child& host, const std::vector<std::string>& requests) {
  for (const auto& r : requests) {
    std::string answer = host.call(r);
    if (answer.find("\"result\"") == std::string::npos) throw std::runtime_error("answer: " + answer.substr(0, 300));
  }
}

// Pages at 32 places spread over the session, 50 messages each.
std::vector<std::string> spread_pages() {
  std::vector<std::string> pages;
  for (int i = 0; i < kInFlight; ++i)
    pages.push_back(request(200 + i, "session.get",
                            {{"id", kSession}, {"messageLimit", 50}, {"messageBefore", 1000 + i * 3000}}));
  return pages;
}

void concurrency(const Stand& s, bool searches_too) {
  auto host = s.start_host();
  // Words every message holds, and words a few hold: each search ranks its hits by time.
  const char* words[] = {"parser work", "the cache", "words", "résumé", "plan: r", "step 99", "check", "src/file4"};
  std::vector<std::string> searches;
  for (int i = 0; i < kInFlight; ++i)
    searches.push_back(request(100 + i, "search.query", {{"query", words[i % 8]}, {"limit", 20}}));
  const std::vector<std::string> pages = spread_pages();
  if (searches_too) {
    check_answers(*host, searches);  // and warm
    bench::paired("read_path.search_query_32_in_flight_vs_sequential", 0.25,
                  [&] { one_after_another(*host, searches); }, [&] { in_flight(*host, searches); });
  }
  check_answers(*host, pages);
  // A batch of pages takes a few milliseconds: several batches a round keep one slow wake-up
  // from deciding the round.
  constexpr int kPageBatches = 8;
  bench::paired("read_path.message_page_32_in_flight_vs_sequential", 0.25,
                [&] { for (int k = 0; k < kPageBatches; ++k) one_after_another(*host, pages); },
                [&] { for (int k = 0; k < kPageBatches; ++k) in_flight(*host, pages); });
}

// With YORL_READ_PATH_BASELINE_HOST naming another build (the one before a change), the same
// 32 pages on both hosts, round by round: one after another and all in flight, this build
// against that one.
void against_baseline_host(const Stand& s, const char* baseline_binary) {
  Stand other = s;
  other.host_binary = baseline_binary;
  auto host = s.start_host();
  auto baseline = other.start_host();
  const std::vector<std::string> pages = spread_pages();
  check_answers(*host, pages);
  check_answers(*baseline, pages);
  constexpr int kPageBatches = 8;
  bench::paired("read_path.message_page_sequential_vs_baseline_host", 1.0,
                [&] { for (int k = 0; k < kPageBatches; ++k) one_after_another(*baseline, pages); },
                [&] { for (int k = 0; k < kPageBatches; ++k) one_after_another(*host, pages); });
  bench::paired("read_path.message_page_32_in_flight_vs_baseline_host", 1.0,
                [&] { for (int k = 0; k < kPageBatches; ++k) in_flight(*baseline, pages); },
                [&] { for (int k = 0; k < kPageBatches; ++k) in_flight(*host, pages); });
}

// The first 32 pages a freshly started host serves, all at once against one after another,
// each side on a host of its own: the peak RSS (from wait4) and the time to the last answer.
void cold_first_pages(const Stand& s) {
  const std::vector<std::string> pages = spread_pages();
  std::vector<double> peaks, times, at_once_mb, one_by_one_mb;
  for (int r = 0; r < bench::rounds(); ++r) {
    double seconds[2] = {0, 0};
    long peak[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const bool at_once = (r + k) % 2 == 0;
      auto host = s.start_host();
      seconds[at_once] = bench::seconds_of([&] { at_once ? in_flight(*host, pages) : one_after_another(*host, pages); });
      peak[at_once] = host->finish();
    }
    peaks.push_back(peak[0] > 0 ? static_cast<double>(peak[1]) / static_cast<double>(peak[0]) : 0);
    times.push_back(seconds[0] > 0 ? seconds[1] / seconds[0] : 0);
    at_once_mb.push_back(static_cast<double>(peak[1]) / 1e6);
    one_by_one_mb.push_back(static_cast<double>(peak[0]) / 1e6);
  }
  bench::print_ratio("read_path.cold_first_pages_32_at_once_vs_one_at_a_time_peak_rss", peaks, 1.5);
  bench::print_ratio("read_path.cold_first_pages_32_at_once_vs_one_at_a_time_time", times, 1.0);
  bench::print_value("read_path.cold_first_pages_32_at_once_peak_rss", at_once_mb, "MB", 0);
  bench::print_value("read_path.cold_first_pages_one_at_a_time_peak_rss", one_by_one_mb, "MB", 0);
}

// One round trip that waits for the answer's newline: the driver's own handling of the
// answer's bytes is no part of either side's cost.
void round_trip(Child& child, const std::string& line) {
  child.send(line);
  child.receive(1);
}

// The bytes of the last 50 lines, read and split as plain C would, and one echo round trip.
void c_tail_and_echo(const Stand& s, Child& echo, const std::string& req, std::uint64_t from) {
  int fd = ::open(s.transcript.c_str(), O_RDONLY | O_CLOEXEC);
  const std::size_t size = s.transcript_size - from;
  std::string buffer(size, '\0');
  ssize_t got = ::pread(fd, buffer.data(), size, static_cast<off_t>(from));
  ::close(fd);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
    auto nl = buffer.find('\n', at);
    lines.emplace_back(buffer, at, nl - at);
    at = nl + 1;
  }
  if (lines.size() != 50) std::abort();
  round_trip(echo, req + "\n");
}

void last_page(const Stand& s) {
  // A round trip costs mostly where the kernel places the child: the driver keeps one CPU,
  // the host and the echo child share the others.
  host::bench::PinnedApart pinned;
  auto host = std::make_unique<Child>(s.host_binary.c_str(), s.data_dir, pinned.children());
  host->call(request(0, "app.handshake", {{"protocolVersion", 11}}));
  Child echo(YORL_ECHO_BINARY, s.data_dir, pinned.children());
  const std::string req = request(7, "session.get", {{"id", kSession}, {"messageLimit", 50}});
  const std::string page = host->call(req);
  if (page.find("\"messageStart\":" + std::to_string(kMessages - 50)) == std::string::npos)
    throw std::runtime_error("last page: " + page.substr(0, 300));
  // Where the last 50 lines start.
  std::uint64_t from = s.transcript_size - 1;
  {
    std::ifstream in(s.transcript, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    int newlines = 0;
    while (from > 0 && newlines <= 50) {
      if (all[from - 1] == '\n' && ++newlines == 50) break;
      --from;
    }
  }
  // The two sides take turns call by call, the first of each pair alternating, and each
  // round adds up the calls of each side: a machine that gets busier within a round weighs
  // on both alike.
  constexpr int kCalls = 40;
  std::vector<double> ratios;
  for (int r = 0; r < bench::rounds(); ++r) {
    double host_s = 0, c_s = 0;
    for (int i = 0; i < kCalls; ++i) {
      const auto c_side = [&] { c_s += bench::seconds_of([&] { c_tail_and_echo(s, echo, req, from); }); };
      const auto host_side = [&] { host_s += bench::seconds_of([&] { round_trip(*host, req + "\n"); }); };
      if ((r + i) % 2 == 0) {
        c_side();
        host_side();
      } else {
        host_side();
        c_side();
      }
    }
    ratios.push_back(c_s > 0 ? host_s / c_s : 0);
  }
  bench::print_ratio("read_path.last_page_vs_c_tail_and_echo", ratios, 1.5);
}

void first_page_after_start(const Stand& s) {
  std::vector<double> ms;
  const std::string req = request(7, "session.get", {{"id", kSession}, {"messageLimit", 50}});
  for (int r = 0; r < bench::rounds(); ++r) {
    auto host = s.start_host();
    ms.push_back(bench::seconds_of([&] { host->call(req); }) * 1e3);
  }
  bench::print_value("read_path.first_page_after_start", ms, "ms", 30);
}

std::uint64_t peak_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  std::uint64_t kb = 0;
  while (in >> key)
    if (key == "VmHWM:" && in >> kb) return kb * 1024;
  return 0;
}

void whole_read_rss(const Stand& s) {
  std::vector<double> ratios;
  const std::string req = request(8, "session.get", {{"id", kSession}});
  for (int r = 0; r < std::min(bench::rounds(), 3); ++r) {
    auto host = s.start_host();
    std::string answer = host->call(req);
    if (answer.size() < s.transcript_size / 2) throw std::runtime_error("short answer");
    ratios.push_back(static_cast<double>(peak_rss(host->pid())) / static_cast<double>(s.transcript_size));
  }
  bench::print_value("read_path.whole_session_get_peak_rss_vs_file", ratios, "x", 3);
}

}  // namespace

int main() {
  try {
    Stand s = make_stand();
    if (std::getenv("YORL_READ_PATH_ONLY_STAND")) {
      std::printf("%s\n", s.data_dir.c_str());
      return 0;
    }
    // YORL_READ_PATH_SHAPES picks shapes by name (comma separated); all when unset.
    const char* only = std::getenv("YORL_READ_PATH_SHAPES");
    const auto wanted = [&](std::string_view name) {
      if (!only || !*only) return true;
      const std::string list = std::string(",") + only + ",";
      return list.find("," + std::string(name) + ",") != std::string::npos;
    };
    // "pages" alone leaves the searches out.
    if (wanted("concurrency") || wanted("pages")) concurrency(s, wanted("concurrency"));
    if (const char* baseline = std::getenv("YORL_READ_PATH_BASELINE_HOST"); baseline && *baseline && wanted("baseline"))
      against_baseline_host(s, baseline);
    if (wanted("cold_first_pages")) cold_first_pages(s);
    if (wanted("last_page")) last_page(s);
    if (wanted("first_page")) first_page_after_start(s);
    if (wanted("whole_rss")) whole_read_rss(s);
    if (!std::getenv("YORL_READ_PATH_KEEP")) std::filesystem::remove_all(s.data_dir);  // kept for a look from outside
  } catch (const std::exception& e) {
    std::fprintf(stderr, "read path bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
