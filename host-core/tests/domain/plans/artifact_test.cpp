#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/fs/faulty_fs.hpp"
#include "domain/plans/artifact/artifact.hpp"
#include "support/temp_dir.hpp"

namespace host::test {
namespace {

namespace artifact = plans::artifact;
namespace stdfs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string failure(const Status& s) { return s ? "ok" : s.error().message; }
template <typename T>
std::string failure(const Result<T>& r) {
  return r ? "ok" : r.error().message;
}

TEST(PlanArtifactText, TitleHeadingIsAddedOnlyWhenTheFirstLineLacksOne) {
  struct Case {
    std::string markdown, expected;
  } cases[] = {
      {"# Mine\nbody", "# Mine\nbody"},
      {"\r\n   # Indented\nx", "\r\n   # Indented\nx"},
      {"#", "#"},
      {"## Sub\nx", "# T\n\n## Sub\nx"},
      {"#NoBlank", "# T\n\n#NoBlank"},
      {"plain", "# T\n\nplain"},
      {" \n\t\n", "# T\n\n \n\t\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(artifact::ensure_title_heading("T", c.markdown), c.expected) << c.markdown;
}

TEST(PlanArtifactText, SlugsKeepLettersAndStayWithinTheNameLimit) {
  std::string hundred(100, 'a');
  std::string wide;  // 64 four-byte letters (U+10400, Deseret)
  for (int i = 0; i < 70; ++i) wide += "\xF0\x90\x90\x80";
  struct Case {
    std::string title, kind, expected;
  } cases[] = {
      {"Refactor: the Parser, part two!", "plan", "refactor-the-parser-part-two"},
      {"  Fix login  ", "plan", "fix-login"},
      {"Überblick 2024", "plan", "Überblick-2024"},
      {"---", "goal", "goal"},
      {hundred, "plan", std::string(64, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(artifact::slug_of(c.title, c.kind), c.expected) << c.title;
  const std::string slug = artifact::slug_of(wide, "plan");
  EXPECT_LE(slug.size(), 200u);
  EXPECT_EQ(slug.size() % 4, 0u);  // cut between letters
}

class PlanArtifactFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string ws = tmp / "ws";
  // 2024-03-05 14:07 in the test's time zone.
  artifact::ArtifactIo io{nullptr, [] { return std::int64_t{1709647620000}; }};
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    stdfs::create_directories(ws);
  }
};

TEST_F(PlanArtifactFiles, NamesTakeACounterWithinOneMinute) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    auto w = artifact::write_plan_artifact(ws, "plan", "Fix login", "body", io);
    ASSERT_TRUE(w) << w.error().message;
    paths.push_back(w->artifact.relativePath);
    EXPECT_EQ(w->absolute_path, stdfs::canonical(ws).string() + "/" + w->artifact.relativePath);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{".kiv/plan/fix-login-20240305-1407.md",
                                             ".kiv/plan/fix-login-20240305-1407-2.md",
                                             ".kiv/plan/fix-login-20240305-1407-3.md"}));
  EXPECT_EQ(read_file(ws + "/" + paths[0]), "body");
  auto w = artifact::write_plan_artifact(ws, "plan", "Fix login", "body", io);
  EXPECT_TRUE(artifact::verify_plan_artifact(ws, "plan", w->artifact));
}

TEST_F(PlanArtifactFiles, AllTenThousandNamesTakenIsTheCollisionLimit) {
  const std::string dir = ws + "/.kiv/plan";
  stdfs::create_directories(dir);
  std::ofstream(dir + "/x-20240305-1407.md").put('x');
  for (int n = 2; n <= artifact::kMaxNameCandidates; ++n)
    std::ofstream(dir + "/x-20240305-1407-" + std::to_string(n) + ".md").put('x');
  EXPECT_EQ(failure(artifact::write_plan_artifact(ws, "plan", "x", "body", io)), "PLAN_ARTIFACT_COLLISION_LIMIT");
}

TEST_F(PlanArtifactFiles, WriteRefusals) {
  EXPECT_EQ(failure(artifact::write_plan_artifact(tmp / "missing", "plan", "t", "", io)), "PLAN_INVALID_ARGUMENT");
  EXPECT_EQ(failure(artifact::write_plan_artifact(ws, "plan", "t", std::string(524289, 'x'), io)),
            "PLAN_MARKDOWN_TOO_LARGE");
  EXPECT_TRUE(artifact::write_plan_artifact(ws, "plan", "t", std::string(524288, 'x'), io));
  EXPECT_EQ(failure(artifact::write_plan_artifact(tmp / "missing", "plan", "t", "x", io)), "PLAN_WORKSPACE_REQUIRED");
  std::ofstream(tmp / "file").put('x');
  EXPECT_EQ(failure(artifact::write_plan_artifact(tmp / "file", "plan", "t", "x", io)), "PLAN_ARTIFACT_PATH_UNSAFE");

  // A .kiv that links elsewhere is refused for writing and for reading back.
  const std::string other = tmp / "other";
  stdfs::create_directories(other + "/plan");
  const std::string linked = tmp / "linked";
  stdfs::create_directories(linked);
  auto before = artifact::write_plan_artifact(linked, "plan", "t", "x", io);
  ASSERT_TRUE(before);
  stdfs::remove_all(linked + "/.kiv");
  stdfs::create_directory_symlink(other, linked + "/.kiv");
  EXPECT_EQ(failure(artifact::write_plan_artifact(linked, "plan", "t", "x", io)), "PLAN_ARTIFACT_PATH_UNSAFE");
  EXPECT_EQ(failure(artifact::verify_plan_artifact(linked, "plan", before->artifact)), "PLAN_ARTIFACT_PATH_UNSAFE");
  EXPECT_TRUE(stdfs::is_empty(other + "/plan"));
}

TEST_F(PlanArtifactFiles, AFailedWriteOrFlushLeavesNoFile) {
  for (fs::Op op : {fs::Op::Write, fs::Op::Sync}) {
    fs::FaultyFilesystem faulty;
    faulty.fail(op);
    artifact::ArtifactIo failing{&faulty, io.now_ms};
    EXPECT_EQ(failure(artifact::write_plan_artifact(ws, "goal", "t", "x", failing)), "PLAN_ARTIFACT_WRITE_FAILED");
    EXPECT_TRUE(stdfs::is_empty(ws + "/.kiv/goal"));
  }
}

TEST_F(PlanArtifactFiles, ReadBackRefusesEveryChangeAndEveryPathOutside) {
  auto w = artifact::write_plan_artifact(ws, "plan", "t", "abc", io);
  ASSERT_TRUE(w);
  const std::string file = ws + "/" + w->artifact.relativePath;
  auto with_path = [&](std::string path) {
    records::PlanArtifact a = w->artifact;
    a.relativePath = std::move(path);
    return failure(artifact::verify_plan_artifact(ws, "plan", a));
  };
  for (const std::string bad : {"../x.md", "/etc/x.md", ".kiv/goal/x.md", ".kiv/plan/a/x.md", ".kiv/plan/x.txt",
                                "./.kiv/plan/x.md", ".kiv/plan/..", "C:\\x.md"})
    EXPECT_EQ(with_path(bad), "PLAN_ARTIFACT_PATH_UNSAFE") << bad;
  EXPECT_EQ(with_path(".kiv\\plan\\" + stdfs::path(file).filename().string()), "ok");

  records::PlanArtifact upper = w->artifact;
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(failure(artifact::verify_plan_artifact(ws, "plan", upper)), "PLAN_ARTIFACT_HASH_MISMATCH");
  std::ofstream(file, std::ios::trunc) << "abd";  // same length, other bytes
  EXPECT_EQ(failure(artifact::verify_plan_artifact(ws, "plan", w->artifact)), "PLAN_ARTIFACT_HASH_MISMATCH");
  std::ofstream(file, std::ios::trunc) << "abcd";
  EXPECT_EQ(failure(artifact::verify_plan_artifact(ws, "plan", w->artifact)), "PLAN_ARTIFACT_HASH_MISMATCH");
  stdfs::remove(file);
  EXPECT_EQ(failure(artifact::verify_plan_artifact(ws, "plan", w->artifact)), "PLAN_ARTIFACT_NOT_READY");
  stdfs::create_symlink(tmp / "elsewhere.md", file);
  EXPECT_EQ(failure(artifact::verify_plan_artifact(ws, "plan", w->artifact)), "PLAN_ARTIFACT_PATH_UNSAFE");
}

}  // namespace
}  // namespace host::test
