/*
 * Drives in-flight checkpoints through saving, staging, committing and removing in a real
 * temporary directory. A save made while a TranscriptScopeBinding is alive is only staged in the
 * bound scope and reaches disk when scope.take() is handed to commit_transcript_writes; a save
 * with no binding writes at once. Saves and removals of one path are ordered by sequence, so an
 * older write that arrives late succeeds without touching the file. The fault tests pass in a
 * FaultyFilesystem and then check both the error text and what is still on disk.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fixtures.hpp"
#include "core/fs/faulty_fs.hpp"
#include "rpc/transport/request_task.hpp"
#include "stores/transcripts/inflight.hpp"
#include "stores/transcripts/write_scope.hpp"

namespace host::transcripts {
namespace {

// The text is what tells one save from another, so comparing load() with checkpoint("x") shows
// which save is on disk.
records::InflightRecord checkpoint(std::string text, std::optional<std::string> turn = "t1") {
  return {1, "s1", std::move(turn), "2024-01-01T00:00:00.000Z", test::msg("r1", std::move(text), "assistant")};
}

class Checkpoints : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string data() const { return dir.path(); }
  std::string file() const { return dir.path() + "/sessions/s1.inflight.json"; }
  // A load error is recorded as a test failure before nullopt is returned, so an error cannot pass
  // for an absent checkpoint.
  std::optional<records::InflightRecord> load() {
    auto got = load_inflight_checkpoint(data(), "s1");
    EXPECT_TRUE(got) << got.error().chain();
    return got ? *got : std::nullopt;
  }
};

TEST_F(Checkpoints, SaveOutsideARequestWritesAtOnce) {
  ASSERT_TRUE(save_inflight_checkpoint(data(), "s1", checkpoint("a", std::nullopt)));
  // Compares the exact bytes: the missing turn leaves no member at all rather than a null, and the
  // file ends in a newline.
  EXPECT_EQ(test::read_all(file()),
            R"({"schema":1,"sessionId":"s1","savedAt":"2024-01-01T00:00:00.000Z","message":{"id":"r1","role":"assistant",)"
            R"("blocks":[{"text":"a","type":"text"}],"createdAt":"2024-01-01T00:00:00.000Z"}})"
            "\n");
  EXPECT_EQ(load(), checkpoint("a", std::nullopt));
  EXPECT_EQ(*list_inflight_checkpoints(data()), std::vector<std::string>{"s1"});
}

TEST_F(Checkpoints, RequestScopesStageAndTheNewestSaveWins) {
  // The scopes are declared outside the blocks because the staged writes must outlive the bindings
  // that put them there.
  transcripts::RequestTranscriptScope first, second;
  {
    transcripts::TranscriptScopeBinding bind(first);
    ASSERT_TRUE(save_inflight_checkpoint(data(), "s1", checkpoint("one")));
    ASSERT_TRUE(save_inflight_checkpoint(data(), "s1", checkpoint("two")));
  }
  {
    transcripts::TranscriptScopeBinding bind(second);
    ASSERT_TRUE(save_inflight_checkpoint(data(), "s1", checkpoint("three")));
  }
  EXPECT_FALSE(std::filesystem::exists(file()));  // nothing on disk before the commits
  // The later request commits first; the older commit then succeeds without writing.
  ASSERT_TRUE(transcripts::commit_transcript_writes(second.take()));
  ASSERT_TRUE(transcripts::commit_transcript_writes(first.take()));
  EXPECT_EQ(load(), checkpoint("three"));
}

TEST_F(Checkpoints, RemovalIsNotUndoneByAnEarlierStagedSave) {
  transcripts::RequestTranscriptScope scope;
  {
    transcripts::TranscriptScopeBinding bind(scope);
    ASSERT_TRUE(save_inflight_checkpoint(data(), "s1", checkpoint("late")));
  }
  // No scope is bound here, so the removal acts at once and takes a later place in the order than
  // the staged save. The commit below then has to succeed while leaving the file absent.
  ASSERT_TRUE(remove_inflight_checkpoint(data(), "s1"));
  ASSERT_TRUE(transcripts::commit_transcript_writes(scope.take()));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(remove_inflight_checkpoint(data(), "s1"));  // none: still fine
}

TEST_F(Checkpoints, UnreadableFilesLoadAsAbsent) {
  std::filesystem::create_directories(dir.path() + "/sessions");
  // Three kinds of unreadable content: a schema number other than the 1 that saves write, text
  // that is not JSON, and a byte that is not UTF-8. load() also checks that none of them comes
  // back as an error.
  for (const char* text : {R"({"schema":2,"sessionId":"s1","savedAt":"x","message":{"id":"a","role":"assistant","blocks":[],"createdAt":"x"}})",
                           "not a checkpoint", "{\"schema\":1,\"sessionId\":\"\xFF\"}"}) {
    test::write_all(file(), text);
    EXPECT_EQ(load(), std::nullopt) << text;
  }
  // An invalid id is an error, unlike an unreadable file, which counts as no checkpoint.
  EXPECT_FALSE(load_inflight_checkpoint(data(), "x.y"));
}

TEST_F(Checkpoints, FailedWriteKeepsThePreviousCheckpoint) {
  ASSERT_TRUE(save_inflight_checkpoint(data(), "s1", checkpoint("kept")));
  struct Case {
    const char* name;
    std::function<void(fs::FaultyFilesystem&)> arm;
    // Matched as a prefix, because the temporary's name goes on after ".tmp-". Empty means that
    // only the failure itself is checked.
    std::string message;
  };
  const Case cases[] = {
      {"short write", [](fs::FaultyFilesystem& f) { f.short_write(5); }, ""},
      {"failed fsync", [](fs::FaultyFilesystem& f) { f.fail(fs::Op::Sync); }, "flush " + file() + ".tmp-"},
      {"failed rename", [](fs::FaultyFilesystem& f) { f.fail(fs::Op::Rename); }, "replace " + file()},
  };
  for (const auto& c : cases) {
    // A fresh filesystem for each case keeps one armed fault from reaching the next.
    fs::FaultyFilesystem faulty;
    c.arm(faulty);
    auto st = save_inflight_checkpoint(data(), "s1", checkpoint("lost"), faulty);
    ASSERT_FALSE(st) << c.name;
    if (!c.message.empty()) {
      EXPECT_TRUE(st.error().message.starts_with(c.message)) << c.name << ": " << st.error().message;
    }
    EXPECT_EQ(load(), checkpoint("kept")) << c.name;
    // The failed write left no temporary beside the checkpoint.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/sessions")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"s1.inflight.json"}) << c.name;
    // The gate did not count the failed write: a later save still goes through.
  }
  ASSERT_TRUE(save_inflight_checkpoint(data(), "s1", checkpoint("after")));
  EXPECT_EQ(load(), checkpoint("after"));
}

TEST_F(Checkpoints, FailedCommitAnswersTheFirstFailure) {
  fs::FaultyFilesystem faulty;
  const std::string path = dir.path() + "/sessions/s1.inflight.json";
  std::filesystem::create_directories(dir.path() + "/sessions");
  // Both writes aim at one path. Braced initialisers are evaluated left to right, so the second
  // write has the later sequence and is not stale; it must be dropped because of the failure
  // before it, not because of its age.
  std::vector<StagedCheckpointWrite> writes{{path, "{\"a\":1}", next_checkpoint_sequence(), nullptr},
                                            {path, "{\"a\":2}", next_checkpoint_sequence(), nullptr}};
  faulty.fail(fs::Op::Rename);
  auto st = commit_staged_writes(writes, faulty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "replace " + path);
  EXPECT_FALSE(std::filesystem::exists(path));  // the write behind the failure was dropped
}

// Commits racing on one path from many threads: whatever the order, the newest wins.
TEST_F(Checkpoints, ConcurrentCommitsLeaveTheNewestCheckpoint) {
  std::filesystem::create_directories(dir.path() + "/sessions");
  // Held from before the sequences are taken, as a staged write holds it until its commit.
  auto held = hold_gate_entry(file());
  std::vector<std::uint64_t> sequences(64);
  // Taken in ascending order, so sequences.back() is the newest.
  for (auto& s : sequences) s = next_checkpoint_sequence();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t walks the indices 63-t, 55-t and so on down: thread 0 takes 63, 55, ..., 7 and
      // thread 7 takes 56, 48, ..., 0. All 64 are used exactly once, and each thread starts with
      // its newest, so many later calls are stale yet must still report success.
      for (int i = 63 - t; i >= 0; i -= 8) {
        auto seq = sequences[static_cast<std::size_t>(i)];
        ASSERT_TRUE(write_json_atomically(file(), "{\"n\":" + std::to_string(seq) + "}", seq));
      }
    });
  }
  // Destroying a jthread joins it, so every write has finished before the file is read.
  threads.clear();
  EXPECT_EQ(test::read_all(file()), "{\"n\":" + std::to_string(sequences.back()) + "}\n");
}

// Gate entries leave the table once their path has no save, staged write or removal left.
TEST_F(Checkpoints, GateForgetsPathsThatAreDone) {
  // The count is not tied to this test's directory, so the checks compare against a starting value
  // instead of zero.
  const std::size_t before = checkpoint_gate_size();
  RequestTranscriptScope scope;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "g" + std::to_string(i);
    ASSERT_TRUE(save_inflight_checkpoint(data(), id, checkpoint("now")));
    ASSERT_TRUE(remove_inflight_checkpoint(data(), id));
    // Bound only after the direct save and removal, so those two act at once. The binding ends
    // with the iteration, which leaves the next id's first save unbound again.
    TranscriptScopeBinding bind(scope);
    ASSERT_TRUE(save_inflight_checkpoint(data(), id, checkpoint("staged")));
  }
  // Staged writes keep their entries (and their order) until they are committed.
  EXPECT_EQ(checkpoint_gate_size(), before + 20);
  ASSERT_TRUE(commit_transcript_writes(scope.take()));
  EXPECT_EQ(checkpoint_gate_size(), before);
  // The staged saves came after the removals, so the commit has to bring the files back.
  EXPECT_EQ(*list_inflight_checkpoints(data()).value().begin(), "g0");
}

// A request whose staged checkpoint cannot be renamed into place answers an internal error
// naming the checkpoint, and the checkpoint on disk stays the previous one.
TEST_F(Checkpoints, FailedCommitTurnsASuccessIntoAnInternalError) {
  ASSERT_TRUE(save_inflight_checkpoint(data(), "s1", checkpoint("kept")));
  fs::FaultyFilesystem faulty;
  transcripts::RequestTranscriptScope scope;
  {
    transcripts::TranscriptScopeBinding bind(scope);
    // The staged write goes on using this filesystem at commit time, since the commit call takes
    // none. That is why faulty is declared before the scope and has to outlive the commit.
    ASSERT_TRUE(save_inflight_checkpoint(data(), "s1", checkpoint("new"), faulty));
  }
  // Armed only after staging, so that the fault meets the commit.
  faulty.fail(fs::Op::Rename);
  auto commit = transcripts::commit_transcript_writes(scope.take());
  // The handler's result is a success; the failed commit alone turns the answer into an error.
  auto answer = rpc::build_response(nlohmann::json{{"ok", true}}, commit);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, 1000);
  EXPECT_EQ(answer.error().message, "replace " + file());
  EXPECT_EQ(load(), checkpoint("kept"));
}

}  // namespace
}  // namespace host::transcripts
