// Listing 128 skills of 100 KiB each (what skills.list does for one level) against reading the
// same files once, as bytes and as checked UTF-8 text, best of nine rounds; prints the times
// and ratios. The aim is a listing that takes less than twice the reads. Linked with mimalloc,
// as the host is.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/base/utf8.hpp"
#include "support/best_in_turns.hpp"
#include "support/temp_dir.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace {

using namespace host;

constexpr int kSkills = 128;
constexpr std::size_t kSkillBytes = 100 * 1024;

std::vector<std::string> generate(const std::string& skills) {
  std::filesystem::create_directories(skills);
  std::vector<std::string> paths;
  for (int i = 0; i < kSkills; ++i) {
    std::string text = "---\nname: Skill " + std::to_string(i) + "\ndescription: does thing " + std::to_string(i) +
                       "\n---\n\n";
    while (text.size() < kSkillBytes) text += "Step: read the input, check it, then write the answer.\n";
    text.resize(kSkillBytes);
    paths.push_back(skills + "/skill-" + std::to_string(i) + ".md");
    test::write_all(paths.back(), text);
  }
  return paths;
}

}  // namespace

int main() {
  test::TempDir data, agents;
  ::setenv("YORL_VODE_AGENTS_DIR", agents.path().c_str(), 1);
  const auto paths = generate(agents.path() + "/skills");
  auto state = agent_capabilities::load_capability_state(data.path());

  std::size_t listed = 0, bytes = 0;
  const auto [list, read, text] = test::best_in_turns(
      [&] {
        auto skills = user_skills::list_skills(state, agent_capabilities::CapabilityLevel::global, std::nullopt,
                                               std::nullopt);
        listed = skills ? skills->size() : 0;
      },
      [&] {
        bytes = 0;
        for (const auto& p : paths) bytes += fs::real().read_file(p)->size();
      },
      [&] {
        for (const auto& p : paths) {
          auto t = fs::real().read_file(p);
          if (!base::is_valid_utf8(*t)) std::printf("not text: %s\n", p.c_str());
        }
      });
  std::printf("skills: %zu of %zu bytes\nlist: %.2f ms\nread once: %.2f ms\nread once as text: %.2f ms\n"
              "ratio to the reads: %.2f, to the text reads: %.2f (target under 2)\n",
              listed, kSkillBytes, list, read, text, list / read, list / text);
  return 0;
}
