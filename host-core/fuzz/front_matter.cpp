// The "---" header of skill and subagent documents, as users and imports write them: the
// parser and the scanner, a whole subagent document read from a file as a listing reads it,
// the fallback-model list, and the rename that rewrites a document's name line.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "domain/agent_capabilities/front_matter.hpp"
#include "domain/agent_capabilities/state_files.hpp"
#include "core/fs/fs.hpp"
#include "domain/subagents/subagents.hpp"
#include "domain/user_skills/user_skills.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace stdfs = std::filesystem;
  static const std::string path = [] {
    const stdfs::path dir = stdfs::temp_directory_path() / ("fuzz-front-matter-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    return (dir / "reviewer.md").string();
  }();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)host::agent_capabilities::parse_front_matter(text);
  (void)host::agent_capabilities::scan_front_matter(text);
  (void)host::subagents::parse_fallback_models(text);
  (void)host::user_skills::rewrite_document_name(text, "renamed-skill");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  host::agent_capabilities::EnabledState enabled;
  (void)host::subagents::read_subagent_document(path, enabled, host::fs::real());
  return 0;
}
