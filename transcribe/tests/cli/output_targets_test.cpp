// -o onto what a shell hands a program: its own descriptors as redirected
// (appended, piped), devices, named pipes and sockets, each written where it
// is; and the outputs still refused because they are what is read. Run
// through bash so that the redirections are the shell's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_cli.hpp"
#include "support/whisper_files.hpp"

namespace transcribe::cli {
namespace {

namespace fs = std::filesystem;
namespace wt = transcribe::whisper::test;
using test::Ran;
using test::slurp;
using test::TempDir;

// Each 0.2 s window: <|0.00|> hello <|0.10|>.
const wt::Program kStamped{{{0, wt::kTs}, {1, wt::kHello}, {2, wt::kTs + 5}, {3, wt::kEot}}, 0};

// 0.2 s of a 440 Hz tone, 16-bit mono WAV at 16 kHz: one window, one "hello".
void write_wav(const std::string& path) {
    const uint32_t frames = 3200, bytes = frames * 2;
    std::ofstream f(path, std::ios::binary);
    const auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f << "RIFF";
    u32(36 + bytes);
    f << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    f << "data";
    u32(bytes);
    for (uint32_t i = 0; i < frames; ++i)
        u16(static_cast<uint16_t>(static_cast<int16_t>(13000 * std::sin(2 * M_PI * 440 * i / 16000.0))));
}

class OutputTargets : public ::testing::Test {
protected:
    TempDir dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::string model = dir / "tiny.gguf";
    std::string wav = dir / "a.wav";
    void SetUp() override {
        ASSERT_TRUE(wt::write_programmed_gguf(model, kStamped));
        write_wav(wav);
    }
    // Runs `script` in bash inside the test's folder, with $CLI, $MODEL and
    // $WAV set; a run that hangs is stopped rather than holding the suite.
    Ran bash(const std::string& script) {
        const std::string body = "cd '" + dir.path.string() + "' || exit 99; export CLI='" + CLI_BINARY + "' MODEL='" +
                                 model + "' WAV='" + wav + "'; " + script;
        return test::run_program(dir, {"timeout", "60", "bash", "-c", body});
    }
};

TEST_F(OutputTargets, AnAppendRedirectKeepsItsLines) {
    const Ran r = bash("echo old > log.txt; { echo line1; \"$CLI\" -m \"$MODEL\" -o /dev/stdout \"$WAV\"; "
                       "echo \"rc=$?\"; echo line2; } >> log.txt");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(dir / "log.txt"), "old\nline1\nhello\nrc=0\nline2\n");
    EXPECT_FALSE(fs::is_symlink(dir / "log.txt"));
}

TEST_F(OutputTargets, EveryNameOfADescriptorIsWrittenAsTheShellOpenedIt) {
    struct Case {
        const char* label;
        std::string script;
        std::string out, got;
    };
    const std::string run = "\"$CLI\" -m \"$MODEL\" ";
    const Case cases[] = {
        {"stdout into a pipe", run + "-o /dev/stdout \"$WAV\" | cat > got", "", "hello\n"},
        {"stdout into a truncating redirect", run + "-o /dev/stdout \"$WAV\" > got", "", "hello\n"},
        {"stderr", run + "-o /dev/stderr \"$WAV\" 2> got", "", "hello\n"},
        {"/dev/fd/3 appended", run + "-o /dev/fd/3 \"$WAV\" 3>> got", "", "earlier\nhello\n"},
        {"/proc/self/fd/3 onto a pipe", run + "-o /proc/self/fd/3 \"$WAV\" 3>&1 | cat > got", "", "hello\n"},
        {"a link to /dev/stdout", run + "-o to_stdout \"$WAV\" >> got", "", "earlier\nhello\n"},
        {"/dev/null", run + "-o /dev/null \"$WAV\"", "", "earlier\n"},
        // script(1) gives the program a terminal of its own and shows what reached it.
        {"at a terminal", "script -qec '" + run + "-o /dev/stdout \"$WAV\"' /dev/null", "hello\r\n", "earlier\n"},
    };
    fs::create_symlink("/dev/stdout", dir / "to_stdout");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::ofstream(dir / "got") << "earlier\n";
        const Ran r = bash(c.script);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(slurp(dir / "got"), c.got);
    }
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(fs::is_symlink(dir / "to_stdout"));
}

TEST_F(OutputTargets, ANamedPipeGetsTheTextAndItsReaderAlwaysAnEnd) {
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::ofstream(dir / "junk.gguf") << "GGUF but not really";
    struct Case {
        const char* label;
        std::string script;
        int code;
        std::string got;
    };
    const Case cases[] = {
        {"a reader already waiting",
         "cat fifo > got & \"$CLI\" -m \"$MODEL\" -o fifo \"$WAV\"; rc=$?; wait; exit $rc", 0, "hello\n"},
        {"a reader that comes later",
         "\"$CLI\" -m \"$MODEL\" -o fifo \"$WAV\" & sleep 0.5; cat fifo > got; wait $!", 0, "hello\n"},
        // The pipe was opened before the model failed, so its reader still ends.
        {"a run that gives nothing",
         "cat fifo > got & \"$CLI\" -m junk.gguf -o fifo \"$WAV\"; rc=$?; wait; exit $rc", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Ran r = bash(c.script);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(slurp(dir / "got"), c.got);
        EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    }
}

int listening_socket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof addr.sun_path) << path;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path));
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(s, 1), 0);
    return s;
}

TEST_F(OutputTargets, ASocketIsConnectedToAndWrittenIn) {
    const std::string path = dir / "sock";
    const int s = listening_socket(path);
    // The connection waits in the backlog, so the run ends before the accept.
    const Ran r = test::run_cli(dir, {"-m", model, "-o", path, wav});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const int c = ::accept(s, nullptr, nullptr);
    ASSERT_GE(c, 0);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, "hello\n");
    ::close(c);
    ::close(s);
    EXPECT_TRUE(fs::is_socket(path));
}

TEST_F(OutputTargets, AFailedWriteNamesTheTargetAndTheTextIsShownOnce) {
    Ran r = bash("\"$CLI\" -m \"$MODEL\" -o /dev/full \"$WAV\"");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(r.err,
              "transcribe-cli: cannot write /dev/full (No space left on device); the output is on standard output\n");
    // Standard output is the target itself: nowhere else to put it.
    r = bash("\"$CLI\" -m \"$MODEL\" -o /dev/stdout \"$WAV\" > /dev/full");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "transcribe-cli: cannot write /dev/stdout (No space left on device)\n");
}

TEST_F(OutputTargets, WhatIsReadIsNeverWrittenAndEveryRefusalComesFirst) {
    // A model that cannot load: a refusal that names the output shows the
    // check came before the weights.
    std::ofstream(dir / "junk.gguf") << "GGUF but not really";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ::close(listening_socket(dir / "stale.sock"));
    const bool block = ::mknod((dir / "block").c_str(), S_IFBLK | 0600, makedev(7, 250)) == 0;
    struct Case {
        const char* label;
        std::string args;
        const char* says;
    };
    std::vector<Case> cases = {
        {"appended onto the input", "-m junk.gguf -o /dev/stdout \"$WAV\" >> \"$WAV\"", "is the input"},
        {"a descriptor on the input given as -", "-m junk.gguf -o /dev/fd/3 - < \"$WAV\" 3<> \"$WAV\"",
         "is the input -"},
        {"a descriptor on the model", "-m \"$MODEL\" -o /dev/fd/3 \"$WAV\" 3>> \"$MODEL\"", "is the model"},
        {"the device given as an input", "-m junk.gguf -o /dev/null /dev/null", "is the input /dev/null"},
        {"the named pipe given as an input", "-m junk.gguf -o fifo fifo", "is the input fifo"},
        {"a descriptor not open", "-m junk.gguf -o /dev/fd/9 \"$WAV\"", "Bad file descriptor"},
        {"a descriptor open only for reading", "-m junk.gguf -o /dev/fd/3 \"$WAV\" 3< \"$WAV\"",
         "open only for reading"},
        {"a socket nobody listens on", "-m junk.gguf -o stale.sock \"$WAV\"", "Connection refused"},
    };
    // A block device holds a file system: never written in place.
    if (block) cases.push_back({"a block device", "-m junk.gguf -o block \"$WAV\"", "is a block device"});
    const std::string wav_bytes = slurp(wav), model_bytes = slurp(model);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Ran r = bash("\"$CLI\" " + c.args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(test::lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(slurp(wav), wav_bytes);
        EXPECT_EQ(slurp(model), model_bytes);
        EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
    }
}

}  // namespace
}  // namespace transcribe::cli
