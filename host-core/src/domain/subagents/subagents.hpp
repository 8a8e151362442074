#pragma once
// The user's subagents: one markdown document with front matter per subagent in the global
// "subagents" folder, and the switches of the built-in ones.
// Callers hold the HostState lock. A document is written atomically, and file names are ids
// slugified from the name, so no name reaches outside the folder.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/agent_capabilities/state_files.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/capabilities.hpp"

namespace host::subagents {

inline constexpr std::size_t kMaxDocumentBytes = 32768;
inline constexpr std::size_t kMaxIdChars = 40;
inline constexpr std::size_t kMaxSubagents = 64;

// Document routines.
std::string render_subagent_document(const records::UserSubagent& subagent, std::string_view body);
struct Unreadable {};
struct Ignored {};
using ReadOutcome = std::variant<records::UserSubagent, Ignored, Unreadable>;
ReadOutcome read_subagent_document(const std::string& path, const agent_capabilities::EnabledState& state,
                                   fs::Filesystem& fs);
std::vector<std::string> normalize_tool_grants(const std::optional<std::vector<std::string>>& tools);
Result<std::optional<std::string>> check_model_pin(const std::optional<std::string>& model);
std::optional<std::string> parse_thinking_level(const std::optional<std::string>& level);
std::string limit_description(std::string_view text);
Result<std::vector<std::string>> check_fallback_models(const std::vector<std::string>& pins);
Result<std::vector<std::string>> parse_fallback_models(std::string_view document);

// Store operations over the capability state.
using State = agent_capabilities::CapabilityState;
Result<std::vector<records::UserSubagent>> list_subagents(State& state, fs::Filesystem& fs = fs::real());
Result<std::optional<records::UserSubagent>> find_subagent(State& state, std::string_view id,
                                                          fs::Filesystem& fs = fs::real());
struct SubagentWithBody {
  records::UserSubagent subagent;
  std::string body;
};
Result<std::optional<SubagentWithBody>> read_subagent(State& state, std::string_view id, fs::Filesystem& fs = fs::real());
Result<records::UserSubagent> create_subagent(State& state, const records::UserSubagentInput& input,
                                              fs::Filesystem& fs = fs::real());
Result<std::optional<records::UserSubagent>> update_subagent(State& state, std::string_view id,
                                                            const records::UserSubagentInput& input,
                                                            fs::Filesystem& fs = fs::real());
Result<bool> remove_subagent(State& state, std::string_view id, fs::Filesystem& fs = fs::real());
Result<std::optional<records::UserSubagent>> set_subagent_enabled(State& state, std::string_view id, bool enabled,
                                                                 fs::Filesystem& fs = fs::real());
Result<std::string> set_builtin_subagent_enabled(State& state, std::string_view handle, bool enabled,
                                                 fs::Filesystem& fs = fs::real());

}  // namespace host::subagents
