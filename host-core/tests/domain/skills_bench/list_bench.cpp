// Listing 128 skills of 100 KiB each (what skills.list does for one level) against a raw read
// of the same files, in paired rounds. The aim is a listing within 1.5 times the reads.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "paired.hpp"
#include "support/temp_dir.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace {

using namespace host;

constexpr int kSkills = 128;
constexpr std::size_t kSkillBytes = 100 * 1024;
constexpr int kRepeats = 4;  // listings per timed call, so one call takes some milliseconds

std::vector<std::string> generate(const std::string& skills) {
  std::filesystem::create_directories(skills);
  std::vector<std::string> paths;
  for (int i = 0; i < kSkills; ++i) {
    std::string text = "---\nname: Skill " + std::to_string(i) + "\ndescription: does thing " + std::to_string(i) +
                       "\n---\n\n";
    while (text.size() < kSkillBytes) text += "Step: read the input, check it, then write the answer.\n";
    text.resize(kSkillBytes);
    paths.push_back(skills + "/skill-" + std::to_string(i) + ".md");
    host::test::write_all(paths.back(), text);
  }
  return paths;
}

}  // namespace

int main() {
  host::test::TempDir data, agents;
  ::setenv("YORL_VODE_AGENTS_DIR", agents.path().c_str(), 1);
  const auto paths = generate(agents.path() + "/skills");
  auto state = agent_capabilities::load_capability_state(data.path());

  std::size_t listed = 0, bytes = 0;
  auto list = [&] {
    for (int r = 0; r < kRepeats; ++r) {
      auto skills = user_skills::list_skills(state, agent_capabilities::CapabilityLevel::global, std::nullopt,
                                             std::nullopt);
      listed = skills ? skills->size() : 0;
    }
  };
  auto read = [&] {
    for (int r = 0; r < kRepeats; ++r)
      for (const auto& p : paths) bytes += fs::real().read_file(p)->size();
  };
  list();
  read();
  if (listed != kSkills) return std::printf("listed %zu of %d skills\n", listed, kSkills), 1;
  yorl::bench::paired("skills.list_128_of_100KiB_vs_raw_reads", 1.5, read, list);
  return bytes == 0;
}
