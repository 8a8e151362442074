#include <gtest/gtest.h>

#include <string>

#include "domain/plugins/install/download.hpp"
#include "domain/plugins/install/http_response.hpp"

namespace host::test {
namespace {

namespace install = plugins::install;

constexpr const char* kInvalid = "PLUGIN_NETWORK: invalid HTTP response";
constexpr const char* kTooBig = "PLUGIN_INVALID: package exceeds 50MB limit";

// The outcome of a whole stream, fed at once or a byte at a time (stopping where the parser
// says the body is whole), as "body …" or the failure text.
std::string parse(const std::string& stream, std::uint64_t limit, bool bytewise) {
  install::HttpResponseParser parser(limit);
  const std::size_t step = bytewise ? 1 : stream.size();
  for (std::size_t at = 0; at < stream.size() && !parser.complete(); at += step)
    if (auto ok = parser.feed(std::string_view(stream).substr(at, step)); !ok) return ok.error().message;
  auto body = parser.finish();
  return body ? "body " + *body : body.error().message;
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";

TEST(HttpResponse, FramesBodiesAndRefusesWhatTheServerGetsWrong) {
  struct Case {
    const char* what;
    std::string stream;
    std::uint64_t limit;
    std::string outcome;
  } cases[] = {
      {"length, bytes after it ignored", kOk + "content-length:  5 \r\n\r\nhello and more", 100, "body hello"},
      {"length cut short", kOk + "Content-Length: 9\r\n\r\nhello", 100, kInvalid},
      {"no length: up to the close", "HTTP/1.0 200 OK\r\n\r\nall of it", 100, "body all of it"},
      {"chunks with extensions and trailers",
       kOk + "Transfer-Encoding: gzip, Chunked\r\n\r\n5;a=b\r\nhello\r\n7 \r\n chunks\r\n0\r\nX-T: 1\r\n\r\nafter", 100,
       "body hello chunks"},
      {"last chunk without trailers' end", kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n", 100, "body hi"},
      {"chunked beats a length", kOk + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       100, "body hi"},
      {"chunk data not followed by CR LF", kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nhiX\r\n0\r\n\r\n", 100,
       kInvalid},
      {"chunk size not hex", kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhi\r\n0\r\n\r\n", 100, kInvalid},
      {"chunk size signed", kOk + "Transfer-Encoding: chunked\r\n\r\n-2\r\nhi\r\n0\r\n\r\n", 100, kInvalid},
      {"chunked stream cut short", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", 100, kInvalid},
      // Sizes the server made up: refused when announced, never wrapped.
      {"chunk size of 64 bits", kOk + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nX", 52428800, kTooBig},
      {"chunk size past 64 bits", kOk + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nX", 52428800,
       kInvalid},
      {"length of 64 bits", kOk + "Content-Length: 18446744073709551615\r\n\r\nX", 52428800, kTooBig},
      {"length past 64 bits", kOk + "Content-Length: 18446744073709551616\r\n\r\nX", 52428800, kInvalid},
      {"two lengths that disagree", kOk + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 100, kInvalid},
      {"signed length", kOk + "Content-Length: -1\r\n\r\nabc", 100, kInvalid},
      // The limit, counted across chunks and without a length.
      {"chunks up to the limit", kOk + "Transfer-Encoding: chunked\r\n\r\n6\r\n123456\r\n4\r\n7890\r\n0\r\n\r\n", 10,
       "body 1234567890"},
      {"chunks past the limit", kOk + "Transfer-Encoding: chunked\r\n\r\n6\r\n123456\r\n5\r\n7890X\r\n0\r\n\r\n", 10,
       kTooBig},
      {"length past the limit", kOk + "Content-Length: 11\r\n\r\n12345678901", 10, kTooBig},
      {"close-delimited past the limit", "HTTP/1.1 200 OK\r\n\r\n12345678901", 10, kTooBig},
      // Heads.
      {"no end of the head", kOk + "Content-Length: 5", 100, kInvalid},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", 100, kInvalid},
      {"status not three digits", "HTTP/1.1 2000 OK\r\n\r\n", 100, kInvalid},
      {"status other than 2xx", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", 100,
       "PLUGIN_NETWORK: HTTP status 404"},
      {"status without a reason", "HTTP/1.1 204\r\n\r\n", 100, "body "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.stream, c.limit, false), c.outcome) << c.what;
    EXPECT_EQ(parse(c.stream, c.limit, true), c.outcome) << c.what << " (a byte at a time)";
  }
}

// What the server sends without end is refused as soon as it passes its bound, not when the
// stream ends: a head, a chunk-size line, a trailer block.
TEST(HttpResponse, EndlessPartsFailWhileTheyArrive) {
  const std::string filler(1024, 'y');
  struct Case {
    const char* what;
    std::string start;
    std::string repeat;
  } cases[] = {
      {"head", kOk, "X-Filler: " + filler + "\r\n"},
      {"chunk-size line", kOk + "Transfer-Encoding: chunked\r\n\r\n1;", filler},
      {"trailers", kOk + "Transfer-Encoding: chunked\r\n\r\n0\r\n", "X-Filler: " + filler + "\r\n"},
  };
  for (const auto& c : cases) {
    install::HttpResponseParser parser(install::kMaxDownloadBytes);
    ASSERT_TRUE(parser.feed(c.start)) << c.what;
    std::size_t fed = 0;
    Status ok;
    while (ok && fed < (1u << 20)) {
      ok = parser.feed(c.repeat);
      fed += c.repeat.size();
    }
    ASSERT_FALSE(ok) << c.what;
    EXPECT_EQ(ok.error().message, kInvalid) << c.what;
    EXPECT_LE(fed, install::kMaxResponseHead + c.repeat.size()) << c.what;
    EXPECT_EQ(parser.finish().error().message, kInvalid) << c.what;
  }
}

// The body is counted as it arrives: a stream of chunks that each claim the rest of the
// limit is refused at the first one past it, holding no more than the limit meanwhile.
TEST(HttpResponse, ManyChunksAreCountedTogether) {
  install::HttpResponseParser parser(1000);
  ASSERT_TRUE(parser.feed(kOk + "Transfer-Encoding: chunked\r\n\r\n"));
  Status ok;
  int chunks = 0;
  while (ok && chunks < 1000) {
    ok = parser.feed("64\r\n" + std::string(100, 'x') + "\r\n");
    ++chunks;
    EXPECT_LE(parser.body_size(), 1000u);
  }
  EXPECT_EQ(chunks, 11);
  EXPECT_EQ(ok.error().message, kTooBig);
}

}  // namespace
}  // namespace host::test
