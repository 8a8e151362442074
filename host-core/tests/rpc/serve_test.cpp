#include "rpc/serve.hpp"
#include "rpc/transport/lines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace host::rpc {
namespace {

using namespace std::chrono_literals;

// Input the test writes as it goes; read() blocks until bytes, a failure or the end come.
class FeedSource final : public ByteSource {
 public:
  struct Feed {
    std::mutex mu;
    std::condition_variable cv;
    std::string bytes;
    std::optional<std::error_code> error;
    bool closed = false;
  };
  explicit FeedSource(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  std::expected<std::size_t, std::error_code> read(char* buf, std::size_t len) override {
    std::unique_lock lk(feed_->mu);
    feed_->cv.wait(lk, [&] { return !feed_->bytes.empty() || feed_->closed || feed_->error; });
    if (!feed_->bytes.empty()) {
      std::size_t n = std::min(len, feed_->bytes.size());
      feed_->bytes.copy(buf, n);
      feed_->bytes.erase(0, n);
      return n;
    }
    if (feed_->error) return std::unexpected(*feed_->error);
    return 0;
  }

 private:
  std::shared_ptr<Feed> feed_;
};

// Output the test reads line by line; it can be made to fail or to hang.
class CollectSink final : public ByteSink {
 public:
  struct Out {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    std::optional<std::error_code> fail;
    bool hang = false;
  };
  explicit CollectSink(std::shared_ptr<Out> out) : out_(std::move(out)) {}
  std::expected<std::size_t, std::error_code> write(const char* buf, std::size_t len) override {
    std::unique_lock lk(out_->mu);
    out_->cv.wait(lk, [&] { return !out_->hang; });
    if (out_->fail) return std::unexpected(*out_->fail);
    out_->text.append(buf, len);
    out_->cv.notify_all();
    return len;
  }

 private:
  std::shared_ptr<Out> out_;
};

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop itself never touches the database, so a state without one serves here.
    state = std::make_shared<state::SharedState>(std::make_unique<state::HostState>());
    (*state->lock())->handshake_done = true;
    table.add<RawParams>("echo", {.lock = Lock::not_taken},
                         [](Call&, const RawParams& p) -> RpcResult { return p.value; });
    table.add<NoParams>("throw", {.lock = Lock::not_taken}, [this](Call&, const NoParams&) -> RpcResult {
      {
        std::lock_guard lk(gate_mu);
        ++running;
        gate_cv.notify_all();
      }
      throw std::runtime_error("handler blew up");
    });
    table.add<NoParams>("block", {.lock = Lock::not_taken}, [this](Call&, const NoParams&) -> RpcResult {
      std::unique_lock lk(gate_mu);
      ++running;
      gate_cv.notify_all();
      gate_cv.wait(lk, [&] { return releases > 0; });
      --releases;
      return nlohmann::json("unblocked");
    });
  }
  void TearDown() override {
    close_input();
    release(1000);
    {
      std::lock_guard lk(out->mu);
      out->hang = false;
      out->cv.notify_all();
    }
    if (served.valid()) served.wait();
  }

  void start() {
    served = std::async(std::launch::async, [this] {
      return serve(table, state, std::make_unique<FeedSource>(feed), std::make_unique<CollectSink>(out));
    });
  }
  void send(const std::string& line) {
    std::lock_guard lk(feed->mu);
    feed->bytes += line + "\n";
    feed->cv.notify_all();
  }
  void close_input() {
    std::lock_guard lk(feed->mu);
    feed->closed = true;
    feed->cv.notify_all();
  }
  void release(int n) {
    std::lock_guard lk(gate_mu);
    releases += n;
    gate_cv.notify_all();
  }
  void wait_running(int n) {
    std::unique_lock lk(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lk, 10s, [&] { return running == n; })) << running;
  }
  // Blocks until `n` answer lines have been written; returns them parsed.
  std::vector<nlohmann::json> lines(std::size_t n) {
    std::unique_lock lk(out->mu);
    out->cv.wait_for(lk, 10s, [&] { return static_cast<std::size_t>(std::count(out->text.begin(), out->text.end(), '\n')) >= n; });
    std::vector<nlohmann::json> parsed;
    std::size_t from = 0;
    for (std::size_t nl; (nl = out->text.find('\n', from)) != std::string::npos; from = nl + 1) {
      parsed.push_back(nlohmann::json::parse(out->text.substr(from, nl - from)));
    }
    return parsed;
  }
  static const nlohmann::json* by_id(const std::vector<nlohmann::json>& answers, const nlohmann::json& id) {
    for (const auto& a : answers) {
      if (a["id"] == id) return &a;
    }
    return nullptr;
  }
  std::string request(const nlohmann::json& id, const char* method, const nlohmann::json& params = nullptr) {
    nlohmann::json r{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) r["params"] = params;
    return r.dump();
  }

  MethodTable table;
  state::StateHandle state;
  std::shared_ptr<FeedSource::Feed> feed = std::make_shared<FeedSource::Feed>();
  std::shared_ptr<CollectSink::Out> out = std::make_shared<CollectSink::Out>();
  std::future<std::expected<void, std::string>> served;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int running = 0;  // handlers started so far
  int releases = 0;
};

TEST_F(Serve, ThirtyThirdRunningRequestIsOverloadedUntilASlotFrees) {
  start();
  for (int i = 0; i < 32; ++i) send(request(i, "block"));
  wait_running(32);
  send(request("over", "block"));
  auto first = lines(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["id"], "over");
  EXPECT_EQ(first[0]["error"]["code"], -32029);
  EXPECT_EQ(first[0]["error"]["message"], "host RPC capacity is exhausted");
  EXPECT_EQ(first[0]["error"]["data"]["errorCode"], "HOST_OVERLOADED");
  release(1);
  lines(2);  // the slot is free once its answer can be read
  send(request("again", "block"));
  wait_running(33);  // admitted: its handler has started
  release(1000);
  close_input();
  auto all = lines(34);
  EXPECT_EQ(all.size(), 34u);
  ASSERT_TRUE(by_id(all, "again"));
  EXPECT_EQ((*by_id(all, "again"))["result"], "unblocked");
  EXPECT_TRUE(served.get());
}

TEST_F(Serve, AnswersOfRunningRequestsAreWrittenAfterInputEnds) {
  start();
  send(request(1, "block"));
  send(request(2, "block"));
  wait_running(2);
  close_input();
  std::this_thread::sleep_for(20ms);
  release(2);
  EXPECT_TRUE(served.get());
  auto all = lines(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ((*by_id(all, 1))["result"], "unblocked");
}

TEST_F(Serve, LinesTheLoopAnswersItselfAndLinesItDrops) {
  start();
  send("   ");
  send(request(nullptr, "echo"));
  send(R"({"jsonrpc":"2.0","method":"echo"})");
  send(R"({"jsonrpc":"2.0","id":1,"result":{}})");
  send(request(2, "echo"));
  send(request(3, "echo", {{"a", 1}}));
  send(request(4, "throw"));
  send("\xc2\xa0" + request(5, "echo") + "\xe3\x80\x80\r");
  lines(5);
  close_input();
  EXPECT_TRUE(served.get());
  auto all = lines(5);
  ASSERT_EQ(all.size(), 5u);  // nothing for the blank line, the null id or the id-less request
  EXPECT_EQ((*by_id(all, nullptr))["error"]["code"], -32700);
  EXPECT_FALSE((*by_id(all, nullptr))["error"].contains("data"));
  EXPECT_EQ((*by_id(all, 2))["result"], nlohmann::json::object());  // absent params arrive as {}
  EXPECT_EQ((*by_id(all, 3))["result"], (nlohmann::json{{"a", 1}}));
  EXPECT_TRUE(by_id(all, 5));  // Unicode white space around the line is trimmed
  // A handler that throws is still answered: the shell waits for every id it sent.
  ASSERT_TRUE(by_id(all, 4));
  EXPECT_EQ((*by_id(all, 4))["error"], (nlohmann::json{{"code", 1000}, {"message", "internal error"},
                                                        {"data", {{"errorCode", "INTERNAL"}}}}));
}

TEST_F(Serve, ShellThatWaitsForEveryAnswerIsNeverOverloaded) {
  start();
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 32; ++i) send(request(round * 32 + i, "echo"));
    auto all = lines(static_cast<std::size_t>((round + 1) * 32));
    ASSERT_EQ(all.size(), static_cast<std::size_t>((round + 1) * 32));
    for (const auto& a : all) ASSERT_FALSE(a.contains("error")) << a.dump() << " in round " << round;
  }
  close_input();
  EXPECT_TRUE(served.get());
}

TEST_F(Serve, RequestsRunOnLongLivedWorkers) {
  std::mutex mu;
  std::set<pid_t> threads;
  table.add<NoParams>("where", {.lock = Lock::not_taken}, [&](Call&, const NoParams&) -> RpcResult {
    std::lock_guard lk(mu);
    threads.insert(::gettid());
    return nullptr;
  });
  start();
  constexpr int kRequests = 100;
  for (int i = 0; i < kRequests; ++i) {
    send(request(i, "where"));
    ASSERT_EQ(lines(static_cast<std::size_t>(i + 1)).size(), static_cast<std::size_t>(i + 1));
  }
  close_input();
  EXPECT_TRUE(served.get());
  // A thread started per request would show 100 threads; the pool never has more than its 32
  // workers, though which idle worker takes the next request is up to the scheduler.
  EXPECT_LE(threads.size(), 32u);
}

std::string thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A cheap request is answered on the reader's own thread while the lock is free; while
// another holds the lock it waits on a worker, and reading goes on meanwhile.
TEST_F(Serve, CheapRequestRunsOnTheReaderOnlyWhenTheLockIsFree) {
  std::mutex mu;
  std::map<int, std::string> ran_on;  // request id -> thread name
  table.add<RawParams>("cheap", {.cheap = true}, [&](Call& call, const RawParams& p) -> RpcResult {
    (void)call.host();
    std::lock_guard lk(mu);
    ran_on[p.value["n"].get<int>()] = thread_name();
    return p.value["n"];
  });
  table.add<NoParams>("cheap_throws", {.lock = Lock::not_taken, .cheap = true},
                      [](Call&, const NoParams&) -> RpcResult { throw std::runtime_error("cheap blew up"); });
  start();
  // The background sync may hold the lock for a moment: one of these finds it free.
  int answered = 0;
  bool on_reader = false;
  for (int n = 1; n <= 50 && !on_reader; ++n) {
    send(request(n, "cheap", {{"n", n}}));
    ++answered;
    ASSERT_EQ(lines(static_cast<std::size_t>(answered)).size(), static_cast<std::size_t>(answered));
    std::lock_guard lk(mu);
    on_reader = ran_on[n] == "yorl-host-stdin";
  }
  EXPECT_TRUE(on_reader);

  auto held = state->lock();
  ASSERT_TRUE(held);
  send(request("held", "cheap", {{"n", 0}}));
  send(request("echo", "echo"));
  send(request("throws", "cheap_throws"));
  auto meanwhile = lines(static_cast<std::size_t>(answered + 2));
  ASSERT_EQ(meanwhile.size(), static_cast<std::size_t>(answered + 2));  // answered behind the waiting one
  EXPECT_FALSE(by_id(meanwhile, "held"));
  ASSERT_TRUE(by_id(meanwhile, "throws"));
  EXPECT_EQ((*by_id(meanwhile, "throws"))["error"]["message"], "internal error");
  held.reset();

  auto all = lines(static_cast<std::size_t>(answered + 3));
  ASSERT_TRUE(by_id(all, "held"));
  EXPECT_EQ((*by_id(all, "held"))["result"], 0);
  close_input();
  EXPECT_TRUE(served.get());
  EXPECT_EQ(ran_on[0], "yorl-host-rpc");
}

// A quick_when_idle request runs on the reader only once no line read with it waits behind
// it, and only when its handler finds it quick; else it runs on a worker, as does one that
// came with other lines, so those run at once.
TEST_F(Serve, QuickRequestRunsOnTheReaderOnlyWhenNothingWaitsBehindIt) {
  std::mutex mu;
  std::map<std::string, std::string> ran_on;  // request id -> thread name
  table.add<RawParams>("read", {.lock = Lock::not_taken, .quick_when_idle = true},
                       [&](Call& call, const RawParams& p) -> RpcResult {
                         if (!call.ctx.may_wait && p.value["slow"] == true) {
                           call.ctx.would_wait = true;
                           return std::unexpected(stopped_error());
                         }
                         std::lock_guard lk(mu);
                         ran_on[p.value["n"].get<std::string>()] = thread_name();
                         return p.value["n"];
                       });
  start();
  struct Case {
    std::vector<std::pair<std::string, bool>> lines;  // id, slow; sent in one write
    std::map<std::string, std::string> expected;
  } cases[] = {
      {{{"alone", false}}, {{"alone", "yorl-host-stdin"}}},
      {{{"slow", true}}, {{"slow", "yorl-host-rpc"}}},
      {{{"first", false}, {"second", false}}, {{"first", "yorl-host-rpc"}, {"second", "yorl-host-stdin"}}},
      {{{"q1", false}, {"q2", false}, {"q3", true}},
       {{"q1", "yorl-host-rpc"}, {"q2", "yorl-host-rpc"}, {"q3", "yorl-host-rpc"}}},
  };
  std::size_t answered = 0;
  for (const auto& c : cases) {
    std::string batch;
    for (const auto& [id, slow] : c.lines)
      batch += request(id, "read", {{"n", id}, {"slow", slow}}) + "\n";
    {
      std::lock_guard lk(feed->mu);
      feed->bytes += batch;
      feed->cv.notify_all();
    }
    answered += c.lines.size();
    auto all = lines(answered);
    ASSERT_EQ(all.size(), answered);
    std::lock_guard lk(mu);
    for (const auto& [id, thread] : c.expected) {
      ASSERT_TRUE(by_id(all, id)) << id;
      EXPECT_EQ((*by_id(all, id))["result"], id);
      EXPECT_EQ(ran_on[id], thread) << id;
    }
  }
  close_input();
  EXPECT_TRUE(served.get());
}

// The handshake gate and the permits hold for a request answered on the reader too.
TEST_F(Serve, CheapRequestKeepsTheGateAndThePermits) {
  table.add<NoParams>("cheap", {.lock = Lock::not_taken, .cheap = true},
                      [](Call&, const NoParams&) -> RpcResult { return nlohmann::json("ok"); });
  start();
  for (int i = 0; i < 32; ++i) send(request(i, "block"));
  wait_running(32);
  send(request("full", "cheap"));
  auto first = lines(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["error"]["data"]["errorCode"], "HOST_OVERLOADED");
  release(32);
  lines(33);
  (*state->lock())->handshake_done = false;
  send(request("gated", "cheap"));
  auto all = lines(34);
  ASSERT_TRUE(by_id(all, "gated"));
  EXPECT_EQ((*by_id(all, "gated"))["error"]["message"], "handshake required");
  close_input();
  EXPECT_TRUE(served.get());
}

// Output to a real pipe, which the host writes to straight from the reader or a worker when
// that cannot block.
class ServePipe : public Serve {
 protected:
  void SetUp() override {
    Serve::SetUp();
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  }
  void TearDown() override {
    close_input();
    release(1000);
    if (served.valid()) served.wait();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void start_on_pipe() {
    served = std::async(std::launch::async, [this] {
      return serve(table, state, std::make_unique<FeedSource>(feed), std::make_unique<FdSink>(fds[1]));
    });
  }
  // Fills the pipe up so the next write would block.
  void fill_pipe() {
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string blanks(4096, '\n');
    while (::write(fds[1], blanks.data(), blanks.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, flags);
  }
  // The next `n` lines that are not blank, read from the pipe.
  std::vector<std::string> read_lines_from_pipe(std::size_t n) {
    std::vector<std::string> got;
    std::string line;
    char c;
    while (got.size() < n && ::read(fds[0], &c, 1) == 1) {
      if (c != '\n') {
        line += c;
      } else if (!line.empty()) {
        got.push_back(std::move(line));
        line.clear();
      }
    }
    return got;
  }
  int fds[2] = {-1, -1};
};

TEST_F(ServePipe, ReaderKeepsReadingWhileTheShellReadsNoAnswers) {
  std::mutex mu;
  std::condition_variable cv;
  int marks = 0;
  table.add<NoParams>("mark", {.lock = Lock::not_taken, .cheap = true}, [&](Call&, const NoParams&) -> RpcResult {
    std::lock_guard lk(mu);
    ++marks;
    cv.notify_all();
    return nlohmann::json(marks);
  });
  fill_pipe();
  start_on_pipe();
  for (int i = 1; i <= 3; ++i) send(request(i, "mark"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return marks == 3; })) << "reading stopped at " << marks;
  }
  auto got = read_lines_from_pipe(3);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nlohmann::json::parse(got[i])["result"], i + 1);
  close_input();
  EXPECT_TRUE(served.get());
}

// A batch of answers over many pages goes out in order: the reader writes the pages the
// pipe has room for, the writer the rest once the shell reads.
TEST_F(ServePipe, ManyPagesOfAnswersKeepTheirOrder) {
  table.add<NoParams>("cheap", {.lock = Lock::not_taken, .cheap = true},
                      [](Call&, const NoParams&) -> RpcResult { return nlohmann::json(std::string(40, 'x')); });
  fill_pipe();
  std::string page(4096, '\0');
  ASSERT_EQ(::read(fds[0], page.data(), page.size()), 4096);  // room for one page
  constexpr int kAnswers = 400;
  for (int i = 0; i < kAnswers; ++i) send(request(i, "cheap"));
  start_on_pipe();
  auto got = read_lines_from_pipe(kAnswers);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kAnswers));
  for (int i = 0; i < kAnswers; ++i) EXPECT_EQ(nlohmann::json::parse(got[i])["id"], i);
  close_input();
  EXPECT_TRUE(served.get());
}

// A write the reader makes itself that fails ends serving as a failed writer would.
TEST_F(ServePipe, FailedDirectWriteEndsServingWithItsText) {
  table.add<NoParams>("cheap", {.lock = Lock::not_taken, .cheap = true},
                      [](Call&, const NoParams&) -> RpcResult { return nlohmann::json("ok"); });
  const auto old = std::signal(SIGPIPE, SIG_IGN);  // as the host runs: a closed pipe is an error
  ::close(fds[0]);
  fds[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  start_on_pipe();
  send(request(1, "cheap"));
  auto r = served.get();
  std::signal(SIGPIPE, old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host stdout write failed: Broken pipe (os error 32)");
}

// A line a handler queued (a notification) is never overtaken by an answer written directly.
TEST_F(ServePipe, NotificationOfAHandlerPrecedesItsAnswer) {
  table.add<RawParams>("notify_then_answer", {.lock = Lock::not_taken, .cheap = true},
                       [](Call& call, const RawParams& p) -> RpcResult {
                         send_notification(call.ctx.outbound, "progress", p.value);
                         return p.value;
                       });
  table.add<RawParams>("notify_on_worker", {.lock = Lock::not_taken},
                       [](Call& call, const RawParams& p) -> RpcResult {
                         send_notification(call.ctx.outbound, "progress", p.value);
                         return p.value;
                       });
  start_on_pipe();
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    send(request(i, i % 2 ? "notify_then_answer" : "notify_on_worker", {{"n", i}}));
    auto got = read_lines_from_pipe(2);
    ASSERT_EQ(got.size(), 2u);
    auto first = nlohmann::json::parse(got[0]);
    auto second = nlohmann::json::parse(got[1]);
    ASSERT_EQ(first["method"], "progress") << "round " << i << ": " << got[0];
    EXPECT_EQ(first["params"]["n"], i);
    EXPECT_EQ(second["id"], i);
  }
  close_input();
  EXPECT_TRUE(served.get());
}

TEST_F(Serve, NumericIdsAreAnsweredAsSent) {
  start();
  for (const char* id : {"18446744073709551616", "1e3", "-0", "12.50", "-9223372036854775809"}) {
    send(std::string(R"({"jsonrpc":"2.0","method":"echo","id":)") + id + "}");
  }
  lines(5);
  close_input();
  EXPECT_TRUE(served.get());
  std::lock_guard lk(out->mu);
  for (const char* id : {"18446744073709551616", "1e3", "-0", "12.50", "-9223372036854775809"}) {
    EXPECT_NE(out->text.find(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})"), std::string::npos)
        << id << " in " << out->text;
  }
}

TEST_F(Serve, ReadErrorEndsServingWithItsText) {
  start();
  {
    std::lock_guard lk(feed->mu);
    feed->error = std::error_code(EIO, std::system_category());
    feed->cv.notify_all();
  }
  auto r = served.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host stdin read failed: Input/output error (os error 5)");
}

TEST_F(Serve, FailedWriteEndsServing) {
  out->fail = std::error_code(EPIPE, std::system_category());
  start();
  send(request(1, "echo"));
  auto r = served.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host stdout write failed: Broken pipe (os error 32)");
}

TEST_F(Serve, WriterThatNeverDrainsIsGivenUpAfterFiveSeconds) {
  out->hang = true;
  start();
  send(request(1, "echo"));
  close_input();
  auto r = served.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "host stdout writer did not stop after stdin closed");
}

}  // namespace
}  // namespace host::rpc
