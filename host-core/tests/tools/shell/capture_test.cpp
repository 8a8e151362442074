/*
 * Tests how a command's output is decoded, capped, sent on and saved. Reads go through a
 * StreamCapture, where a character cut between two reads waits in pending and text past the byte
 * or line cap is only counted. The notifier gathers chunks into tools.output messages up to a
 * maximum number, and the spill cuts a finished text to a budget, saving the whole when given a
 * folder. Capture and notifier each need a closing call, flush_output_tail or
 * send_truncation_notice, to give out what is still held or was left out.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/fs/faulty_fs.hpp"
#include "support/temp_dir.hpp"
#include "tools/shell/capture.hpp"

namespace host::tools::shell {
namespace {

TEST(Capture, CharactersSplitAcrossChunks) {
  StreamCapture c;
  EXPECT_EQ(split_valid_utf8_prefix(c, "\xE2"), "");
  EXPECT_EQ(split_valid_utf8_prefix(c, "\x82\xAC!"), "\xE2\x82\xAC!");
  // The literals are split before "b" because a hex escape takes in every hex digit after it, so
  // "\xFFb" would be read as one escape.
  EXPECT_EQ(split_valid_utf8_prefix(c, "a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(split_valid_utf8_prefix(c, "\xF0\x9F"), "");
  // Two bytes of a four-byte character are still pending here; the flush turns them into one
  // replacement, not one for each byte, and adds it to captured too.
  EXPECT_EQ(flush_output_tail(c), "\xEF\xBF\xBD");
  EXPECT_EQ(c.captured, "\xE2\x82\xAC!a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_FALSE(c.truncated);
}

// Every well-formed sequence of every length, with the leads whose second byte has a narrower
// range (E0, ED, F0, F4), cut after each of its bytes: the first read keeps the start pending,
// the second gives the whole character.
TEST(Capture, ACharacterCutAtAnyByteIsNeverReplaced) {
  const std::string sequences[] = {
      "\xC2\x80", "\xC3\xA9", "\xDF\xBF",                                  // two bytes
      "\xE0\xA0\x80", "\xE2\x82\xAC", "\xED\x9F\xBF", "\xEF\xBF\xBF",      // three
      "\xF0\x90\x80\x80", "\xF0\x9F\x98\x80", "\xF3\xBF\xBF\xBF", "\xF4\x8F\xBF\xBF",  // four
  };
  for (const auto& seq : sequences) {
    for (std::size_t cut = 1; cut < seq.size(); ++cut) {
      StreamCapture c;
      // The leading "a" comes out at once, so only the unfinished tail may be held back, not the
      // whole read.
      EXPECT_EQ(split_valid_utf8_prefix(c, "a" + seq.substr(0, cut)), "a") << testing::PrintToString(seq) << cut;
      EXPECT_EQ(c.pending, seq.substr(0, cut));
      EXPECT_EQ(split_valid_utf8_prefix(c, seq.substr(cut) + "\n"), seq + "\n") << testing::PrintToString(seq) << cut;
      EXPECT_EQ(flush_output_tail(c), "");
      EXPECT_EQ(c.captured, "a" + seq + "\n");
    }
    // One byte a read.
    StreamCapture c;
    // Each call but the last gives an empty string here, so the sum equals seq only if pending
    // grows across several reads, not just one.
    std::string streamed;
    for (char byte : seq) streamed += split_valid_utf8_prefix(c, std::string(1, byte));
    EXPECT_EQ(streamed, seq) << testing::PrintToString(seq);
    EXPECT_TRUE(c.pending.empty());
  }
}

// A start that no byte can complete is replaced at once, not held for the next read; one that
// the stream's end cuts short becomes one replacement at the end.
TEST(Capture, AStartNoByteCanCompleteIsReplacedAtOnce) {
  const std::string kFffd = "\xEF\xBF\xBD";
  const struct {
    std::string bytes, now;
  } cases[] = {
      {"\xE0\x80", kFffd + kFffd},      // overlong
      {"\xE0\x9F", kFffd + kFffd},
      {"\xED\xA0", kFffd + kFffd},      // surrogate
      {"\xF0\x8F", kFffd + kFffd},      // overlong
      {"\xF4\x90", kFffd + kFffd},      // past U+10FFFF
      {"\xF5", kFffd},                  // never a lead
      {"\xC1", kFffd},
      {"\xE2\x41", kFffd + "A"},
      {"\xF0\x9F\x41", kFffd + "A"},
      {"\xF0\x9F\x98\x41", kFffd + "A"},
  };
  // E0 must be followed by A0 to BF, so in E0 80 the lead is replaced alone and the stray 80 gets
  // a second replacement. In F0 9F 98 41 the first three bytes are a good start, so they share one
  // replacement and the "A" survives.
  for (const auto& k : cases) {
    StreamCapture c;
    EXPECT_EQ(split_valid_utf8_prefix(c, k.bytes), k.now) << testing::PrintToString(k.bytes);
    EXPECT_EQ(c.pending, "");
  }
  // These starts could still be completed, so nothing comes out until the flush, and even the
  // three bytes F4 8F BF give a single replacement.
  for (std::string start : {"\xC3", "\xE0\xA0", "\xED\x9F", "\xF0\x90", "\xF4\x8F\xBF"}) {
    StreamCapture c;
    EXPECT_EQ(split_valid_utf8_prefix(c, start), "") << testing::PrintToString(start);
    EXPECT_EQ(flush_output_tail(c), kFffd) << testing::PrintToString(start);
  }
}

TEST(Capture, LineAndByteCaps) {
  StreamCapture lines;
  // One line below the cap: "a\n" fills it, and "b\nc" is left out as 3 bytes. It counts as 2
  // lines because the unended "c" is a line of its own.
  lines.captured_lines = 199999;
  append_output_chunk(lines, "a\nb\nc");
  EXPECT_EQ(lines.captured, "a\n");
  EXPECT_TRUE(lines.truncated);
  EXPECT_EQ(lines.omitted_bytes, 3u);
  EXPECT_EQ(lines.omitted_lines, 2u);

  StreamCapture bytes;
  append_output_chunk(bytes, std::string(kCaptureMaxBytes - 1, 'x'));
  append_output_chunk(bytes, "\xC3\xA9");  // would end one byte past the cap: moved back whole
  EXPECT_EQ(bytes.captured.size(), kCaptureMaxBytes - 1);
  EXPECT_TRUE(bytes.truncated);
  StreamCapture exact;
  // Filling the cap exactly leaves nothing out, so truncated must stay false until the next byte
  // arrives.
  append_output_chunk(exact, std::string(kCaptureMaxBytes, 'x'));
  EXPECT_FALSE(exact.truncated);
  append_output_chunk(exact, "y\n");
  EXPECT_TRUE(exact.truncated);
  // The notice starts right after the kept bytes. The "y\n" left out counts as 1 line: its closing
  // newline doesn't open another.
  EXPECT_EQ(finish_captured_output(exact).text.substr(kCaptureMaxBytes),
            "\n\n[truncated: output exceeded 512KB or 200000 lines; omitted 2 bytes and 1 lines]");
}

// Records each message in params. The sink holds a pointer to this object, so a Sent must stay in
// place and outlive the notifier that uses it.
struct Sent {
  std::vector<nlohmann::json> params;
  NotificationSink sink() {
    return [this](std::string_view method, const nlohmann::json& p) {
      EXPECT_EQ(method, "tools.output");
      params.push_back(p);
    };
  }
};

TEST(Notifier, BatchesBySizeAndTime) {
  Sent sent;
  auto n = make_output_notifier("s", "t", "git-bash", sent.sink());
  buffer_output_chunk(n, OutputStream::stdout_stream, "small");
  EXPECT_TRUE(sent.params.empty());
  // The 5 bytes of "small" were held, and this chunk takes the buffer over the size limit, so one
  // message carries both: 5 + 20000 = 20005.
  buffer_output_chunk(n, OutputStream::stdout_stream, std::string(20000, 'x'));
  ASSERT_EQ(sent.params.size(), 1u);
  EXPECT_EQ(sent.params[0]["chunk"].get<std::string>().size(), 20005u);
  // Comparing the dumps checks the full set of fields, so an added or missing one fails as well as
  // a wrong value.
  EXPECT_EQ(sent.params[0].dump(), nlohmann::json({{"chunk", sent.params[0]["chunk"]}, {"commandShellId", "git-bash"},
                                                    {"sessionId", "s"}, {"stream", "stdout"}, {"toolCallId", "t"}})
                                       .dump());
  // Moving last_send back stands in for waiting 150 ms; a 4-byte chunk then goes out although it
  // is far below the size limit.
  n.last_send -= std::chrono::milliseconds(150);
  buffer_output_chunk(n, OutputStream::stderr_stream, "late");
  ASSERT_EQ(sent.params.size(), 2u);
  EXPECT_EQ(sent.params[1]["stream"], "stderr");
}

TEST(Notifier, CapsAndFinalNotice) {
  Sent sent;
  auto n = make_output_notifier("s", "t", "git-bash", sent.sink());
  // Each chunk is big enough to be sent by itself, so the first kMaxNotifications go out and the
  // last 5 are only counted.
  for (std::size_t i = 0; i < kMaxNotifications + 5; ++i) {
    buffer_output_chunk(n, OutputStream::stdout_stream, std::string(16384, 'x'));
  }
  buffer_output_chunk(n, OutputStream::stdout_stream, "a\nb");
  send_truncation_notice(n);
  // The notice comes on top of the maximum, hence the + 1. Its 7 lines are one for each of the 5
  // dropped chunks, which hold no newline, and 2 for "a\nb".
  ASSERT_EQ(sent.params.size(), kMaxNotifications + 1);
  EXPECT_EQ(sent.params.back()["chunk"],
            "\n\n[tool output notifications truncated: omitted " + std::to_string(5 * 16384 + 3) + " bytes and 7 lines]");
  Sent none;
  // With an empty sink there is nowhere to send, and both calls must still return normally.
  auto quiet = make_output_notifier("s", "t", "git-bash", {});
  buffer_output_chunk(quiet, OutputStream::stdout_stream, "x");
  send_truncation_notice(quiet);
  EXPECT_TRUE(none.params.empty());
}

TEST(Spill, WithinBudgetIsUnchanged) {
  test::TempDir dir;
  // The text is exactly 5 bytes and 2 lines, so both limits are inclusive, and a text within them
  // doesn't even create the tool-output folder.
  auto r = spill_tool_output("ab\ncd", {5, 2, OutputBudget::Keep::first}, dir.path(), "bash-stdout");
  EXPECT_EQ(r.text, "ab\ncd");
  EXPECT_FALSE(r.truncated);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/tool-output"));
}

TEST(Spill, KeepsFirstLinesAndSavesTheWhole) {
  test::TempDir dir;
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "123456789\n";
  // The text is 50000 bytes, well under 98304, so it is the line limit that cuts here.
  auto r = spill_tool_output(text, {98304, 4000, OutputBudget::Keep::first}, dir.path(), "bash-stdout");
  EXPECT_TRUE(r.truncated);
  // The 5000 newlines give 5001 lines, because the empty piece after the last one is counted.
  const auto notice_at = r.text.find("\n\n[truncated: kept the first 4000 of 5001 lines; limit 4000 lines / 96KB. Full output saved to ");
  ASSERT_NE(notice_at, std::string::npos) << r.text.substr(r.text.size() - 300);
  // 4000 lines of 10 bytes less 1: the newline of the last kept line is dropped before the notice.
  EXPECT_EQ(notice_at, 4000u * 10 - 1);
  EXPECT_TRUE(r.text.ends_with(" — Grep it, or Read it with offset/limit.]"));
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/tool-output")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("bash-stdout-"));
  EXPECT_EQ(test::read_all(files[0].string()), text);
}

TEST(Spill, KeepsTheEndOfASingleLongLine) {
  std::string text = "\xC3\xA9" + std::string(200000, 'x');
  // The one line is 2 + 200000 bytes, so no whole line fits and the cut falls inside it. Keeping
  // the end puts the notice first, and without a folder it names no saved file.
  auto r = spill_tool_output(text, {98304, 4000, OutputBudget::Keep::last}, std::nullopt, "bash-stderr");
  EXPECT_EQ(r.text, "[truncated: no complete line fits the 96KB limit; kept 98304 bytes of a single 200002-byte line. "
                    "Narrow the request to see more.]\n\n" + std::string(98304, 'x'));
}

TEST(Spill, LinkAtTheSpillNameIsNotFollowed) {
  test::TempDir dir;
  // Every name the next spill could take is a link to a file outside.
  const std::string target = dir.path() + "/outside";
  std::filesystem::create_directories(dir.path() + "/tool-output");
  test::write_all(target, "keep");
  // Spill names hold the time in milliseconds and a small number, so the links cover 300 ms with
  // 16 names each. The window opens before the links are made and must outlast making them.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (long long t = ms; t < ms + 300; ++t)
    for (int k = 0; k < 16; ++k)
      std::filesystem::create_symlink(target, dir.path() + "/tool-output/bash-stdout-" + std::to_string(t) + "-" + std::to_string(k) + ".log");
  // Ten bytes against a limit of 5 force a spill. The target must keep its text, and the result
  // must still be reported as truncated.
  auto r = spill_tool_output(std::string(10, 'x'), {5, 1, OutputBudget::Keep::first}, dir.path(), "bash-stdout");
  EXPECT_EQ(test::read_all(target), "keep");
  EXPECT_TRUE(r.truncated);
}

}  // namespace
}  // namespace host::tools::shell
