// skills.list answered by the built host for a level of 128 skills, each a SKILL.md in its
// own folder with front matter and a 100 KiB markdown body, against a raw read of the same
// files (open, read to the end, close), in paired rounds. The aim is within 1.5 times the reads,
// both for files written just before, which the host reads every time, and for files that
// have settled, as a level mostly is, which it reads again only once they change.
// YORL_BENCH_HOST_BINARY runs another build of the host (an older one, to compare).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "paired.hpp"
#include "support/bench_child.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr int kSkills = 128;
constexpr std::size_t kSkillBytes = 100 * 1024;
constexpr int kRepeats = 4;  // listings per timed call, so one call takes some milliseconds

const char* host_binary() {
  const char* other = std::getenv("YORL_BENCH_HOST_BINARY");
  return other && *other ? other : YORL_HOST_BINARY;
}

// A working instruction document: headings, steps, a code block, now and then a non-ASCII word.
std::string skill_text(int i) {
  std::string text = "---\nname: Skill " + std::to_string(i) + "\ndescription: Reviews change " +
                     std::to_string(i) + " of a pull request, then writes the summary\n---\n\n# Skill " +
                     std::to_string(i) + "\n\n";
  for (int section = 0; text.size() < kSkillBytes; ++section) {
    text += "## Step " + std::to_string(section) + "\n\n";
    text += "1. Read the input files and check that each one parses.\n";
    text += "2. Compare the result with the expected answer \xE2\x80\x94 note every difference.\n";
    text += "3. Write the summary for the caller, with the file names and line numbers.\n\n";
    text += "```bash\nrg --line-number 'TODO' src/ | head -n 20\n```\n\n";
    if (section % 8 == 3) text += "Keep the r\xC3\xA9sum\xC3\xA9 short: three lines at most.\n\n";
  }
  text.resize(kSkillBytes);
  return text;
}

std::vector<std::string> generate(const std::string& skills) {
  std::vector<std::string> paths;
  for (int i = 0; i < kSkills; ++i) {
    const std::string folder = skills + "/skill-" + std::to_string(i);
    std::filesystem::create_directories(folder);
    paths.push_back(folder + "/SKILL.md");
    host::test::write_all(paths.back(), skill_text(i));
  }
  return paths;
}

// Into one page-aligned buffer: the kernel copies to an unaligned one up to several times slower.
std::size_t raw_read(const std::vector<std::string>& paths, char* buffer, std::size_t size) {
  std::size_t bytes = 0;
  for (const auto& p : paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    for (ssize_t n; (n = ::read(fd, buffer, size)) > 0;) bytes += static_cast<std::size_t>(n);
    ::close(fd);
  }
  return bytes;
}

}  // namespace

int main() {
  host::test::TempDir data, agents;
  ::setenv("YORL_VODE_AGENTS_DIR", agents.path().c_str(), 1);
  const auto paths = generate(agents.path() + "/skills");
  std::filesystem::create_directories(data.path() + "/home");
  host::bench::Child host(host_binary(), data.path());
  host.call(R"({"jsonrpc":"2.0","id":1,"method":"app.handshake","params":{"protocolVersion":11}})");
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"skills.list","params":{}})";
  const std::string answer = host.call(list);
  std::size_t listed = 0;
  for (std::size_t at = 0; (at = answer.find("\"sizeBytes\":", at)) != std::string::npos; ++at) ++listed;
  if (listed != kSkills) return std::printf("listed %zu of %d skills: %.300s\n", listed, kSkills, answer.c_str()), 1;

  constexpr std::size_t kBuffer = 256 * 1024;
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, kBuffer)), &std::free);
  std::size_t bytes = 0;
  auto read = [&] {
    for (int r = 0; r < kRepeats; ++r) bytes += raw_read(paths, buffer.get(), kBuffer);
  };
  auto listing = [&] {
    for (int r = 0; r < kRepeats; ++r) host.send(list + "\n"), host.receive(1);
  };
  read();
  yorl::bench::paired("skills.list_128_of_100KiB_vs_raw_reads", 1.5, read, listing);
  // Past the time after a change within which the host trusts nothing it learnt of a file.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  listing();
  yorl::bench::paired("skills.list_128_of_100KiB_settled_vs_raw_reads", 1.5, read, listing);
  return bytes == 0;
}
