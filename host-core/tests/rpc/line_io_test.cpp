#include "rpc/transport/line_io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <optional>
#include <vector>

namespace host::rpc {
namespace {

// Bytes and failures in a fixed order; end of input after the last step.
class ScriptedSource final : public ByteSource {
 public:
  ScriptedSource& bytes(std::string s) {
    steps_.push_back({std::move(s), 0, 0, {}});
    return *this;
  }
  ScriptedSource& fill(std::size_t n, char c) {
    steps_.push_back({{}, n, c, {}});
    return *this;
  }
  ScriptedSource& fail(std::errc e) {
    steps_.push_back({{}, 0, 0, std::make_error_code(e)});
    return *this;
  }
  std::expected<std::size_t, std::error_code> read(char* buf, std::size_t len) override {
    while (!steps_.empty()) {
      Step& s = steps_.front();
      if (s.err) {
        auto e = *s.err;
        steps_.pop_front();
        return std::unexpected(e);
      }
      if (!s.data.empty()) {
        std::size_t n = std::min(len, s.data.size());
        s.data.copy(buf, n);
        s.data.erase(0, n);
        if (s.data.empty()) steps_.pop_front();
        return n;
      }
      if (s.fill_left > 0) {
        std::size_t n = std::min(len, s.fill_left);
        std::fill(buf, buf + n, s.fill_char);
        s.fill_left -= n;
        if (s.fill_left == 0) steps_.pop_front();
        return n;
      }
      steps_.pop_front();
    }
    ++eof_reads;
    return 0;
  }
  int eof_reads = 0;

 private:
  struct Step {
    std::string data;
    std::size_t fill_left;
    char fill_char;
    std::optional<std::error_code> err;
  };
  std::deque<Step> steps_;
};

std::vector<StdinLine> read_all(ByteSource& src) {
  std::vector<StdinLine> out;
  read_lines(src, [&](StdinLine l) {
    out.push_back(std::move(l));
    return true;
  });
  return out;
}

TEST(ReadLines, SplitsKeepsNewlinesAndSendsALastLineWithoutOne) {
  ScriptedSource src;
  src.bytes("a\n\nbc").bytes("d\nlast");
  auto lines = read_all(src);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].bytes, "a\n");
  EXPECT_EQ(lines[1].bytes, "\n");
  EXPECT_EQ(lines[2].bytes, "bcd\n");
  EXPECT_EQ(lines[3].bytes, "last");
  for (const auto& l : lines) EXPECT_EQ(l.kind, StdinLine::Kind::Line);
}

TEST(ReadLines, LineOfExactlyTheLimitPassesOneByteMoreIsTooLong) {
  ScriptedSource src;
  src.fill(kMaxLineBytes - 1, ' ').bytes("\n");          // 64 MiB with its newline
  src.bytes(R"({"id":7,"x":")").fill(kMaxLineBytes, 'y').bytes("\"}\n");  // over
  src.bytes("{\"next\":1}\n");
  auto lines = read_all(src);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].kind, StdinLine::Kind::Line);
  EXPECT_EQ(lines[0].bytes.size(), kMaxLineBytes);
  EXPECT_EQ(lines[1].kind, StdinLine::Kind::TooLong);
  EXPECT_EQ(lines[1].id, 7);
  EXPECT_EQ(lines[2].kind, StdinLine::Kind::Line);
  EXPECT_EQ(lines[2].bytes, "{\"next\":1}\n");
}

TEST(ReadLines, OverLongLineWhoseLastReadByteIsItsNewlineNeedsNoDiscard) {
  ScriptedSource src;
  src.fill(kMaxLineBytes, ' ').bytes("\nnext\n");  // byte 67,108,865 is the newline
  auto lines = read_all(src);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, StdinLine::Kind::TooLong);
  EXPECT_EQ(lines[0].id, nullptr);
  EXPECT_EQ(lines[1].bytes, "next\n");
}

TEST(ReadLines, OverLongLineRunningToEndOfInput) {
  ScriptedSource src;
  src.bytes("{\"id\":\"q\",").fill(kMaxLineBytes + 100, 'z');
  auto lines = read_all(src);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, StdinLine::Kind::TooLong);
  EXPECT_EQ(lines[0].id, "q");
}

TEST(ReadLines, RetriesTransientErrorsKeepingBytesAlreadyRead) {
  ScriptedSource src;
  src.bytes("ab").fail(std::errc::interrupted).fail(std::errc::resource_unavailable_try_again).bytes("c\n");
  auto lines = read_all(src);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].bytes, "abc\n");
}

TEST(ReadLines, OtherReadErrorEndsTheReader) {
  ScriptedSource src;
  src.bytes("ok\n").fail(std::errc::io_error).bytes("never\n");
  auto lines = read_all(src);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].kind, StdinLine::Kind::ReadError);
  EXPECT_EQ(lines[1].error, "Input/output error (os error 5)");
}

TEST(ReadLines, RefusedSendEndsTheReader) {
  ScriptedSource src;
  src.bytes("a\nb\nc\n");
  int sent = 0;
  read_lines(src, [&](StdinLine) { return ++sent < 2; });
  EXPECT_EQ(sent, 2);
}

// Answers writes from a script: a number of bytes accepted, or a failure.
class ScriptedSink final : public ByteSink {
 public:
  std::deque<std::expected<std::size_t, std::error_code>> script;
  std::string written;
  std::vector<std::size_t> writes;  // the length of every write asked for
  std::expected<std::size_t, std::error_code> write(const char* buf, std::size_t len) override {
    if (script.empty()) {
      writes.push_back(len);
      written.append(buf, len);
      return len;
    }
    writes.push_back(len);
    auto step = script.front();
    script.pop_front();
    if (step) {
      std::size_t n = std::min(len, *step);
      written.append(buf, n);
      return n;
    }
    return step;
  }
};

TEST(WriteAll, RetriesNotReadyAndShortWrites) {
  ScriptedSink sink;
  sink.script = {std::size_t{3}, std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again)),
                 std::unexpected(std::make_error_code(std::errc::interrupted)),
                 std::unexpected(std::error_code(35, std::system_category())), std::size_t{2}};
  ASSERT_TRUE(write_all(sink, "hello world\n"));
  EXPECT_EQ(sink.written, "hello world\n");
}

TEST(WriteAll, ZeroByteWriteAndHardErrorsFail) {
  ScriptedSink zero;
  zero.script = {std::size_t{0}};
  auto r = write_all(zero, "x\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stdout writer made no progress");

  ScriptedSink broken;
  broken.script = {std::unexpected(std::error_code(EPIPE, std::system_category()))};
  auto b = write_all(broken, "x\n");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "Broken pipe (os error 32)");
}

TEST(WriteLines, JoinsSmallLinesAndWritesBigOnesOnTheirOwn) {
  const std::string big(64 * 1024, 'b');
  const std::string half(40 * 1024, 'h');
  struct Case {
    const char* name;
    std::deque<std::string> lines;
    std::vector<std::size_t> writes;
  };
  const Case cases[] = {
      {"OneLine", {"a\n"}, {2}},
      {"SmallNeighboursInOneWrite", {"a\n", "bc\n", "d\n"}, {7}},
      {"BigLineBetweenSmallOnes", {"a\n", big, "c\n"}, {2, big.size(), 2}},
      {"JoinStopsBeforeTheCap", {half, half, "z\n"}, {half.size(), half.size() + 2}},
  };
  for (const auto& c : cases) {
    ScriptedSink sink;
    std::string scratch = "left from the last batch";
    ASSERT_TRUE(write_lines(sink, c.lines, scratch)) << c.name;
    std::string all;
    for (const auto& l : c.lines) all += l;
    EXPECT_EQ(sink.written, all) << c.name;
    EXPECT_EQ(sink.writes, c.writes) << c.name;
  }
}

TEST(WriteLines, StopsAtTheFirstFailedWrite) {
  ScriptedSink sink;
  sink.script = {std::unexpected(std::error_code(EPIPE, std::system_category()))};
  std::string scratch;
  const std::string big(64 * 1024, 'b');
  auto r = write_lines(sink, {big, "after\n"}, scratch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Broken pipe (os error 32)");
  EXPECT_EQ(sink.written, "");
  EXPECT_EQ(sink.writes.size(), 1u);
}

}  // namespace
}  // namespace host::rpc

namespace host::rpc {
namespace {

// A line bigger than a page goes out at once only into a pipe the shell has read empty, and
// never into what is not a pipe; a page or less needs only a free page.
TEST(FdSinkReady, BigLinesOnlyIntoAnEmptyPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(size, 8192);
  FdSink sink(fds[1]);
  const std::size_t half = static_cast<std::size_t>(size) / 2;
  struct Case {
    std::size_t unread, bytes;
    bool ready;
  } cases[] = {
      {0, kNeverBlockBytes + 1, true}, {0, half, true}, {0, half + 1, false},
      {1, kNeverBlockBytes + 1, false}, {1, kNeverBlockBytes, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::write(fds[1], std::string(c.unread, 'x').data(), c.unread), static_cast<ssize_t>(c.unread));
    EXPECT_EQ(sink.ready_for_write(c.bytes), c.ready) << c.unread << " unread, " << c.bytes << " bytes";
    char drain[16];
    if (c.unread) {
      ASSERT_EQ(::read(fds[0], drain, c.unread), static_cast<ssize_t>(c.unread));
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);

  char name[] = "/tmp/yorl-sink-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  FdSink to_file(file);
  EXPECT_FALSE(to_file.ready_for_write(kNeverBlockBytes + 1));
  ::close(file);
}

}  // namespace
}  // namespace host::rpc
