#pragma once
// Capability ids made from display names, and the search for a free id or name.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace host::agent_capabilities {

inline constexpr std::size_t kMaxIdLength = 64;
inline constexpr std::size_t kMaxSkillNameChars = 120;
inline constexpr std::size_t kMaxServerLabelChars = 4096;

// 1 to `max` bytes of a-z, 0-9 and '-', not starting with '-'.
bool is_valid_capability_id(std::string_view text, std::size_t max);

// Lower-cased, every run of other characters one '-', no '-' at either end; possibly empty.
std::string slugify_id(std::string_view name, std::size_t max);

// The name of an imported document or folder that carries none ("" for a generic folder).
std::string derive_skill_name_from_path(const std::string& path);

// The slug of the name, else of the name from the path, else "skill-" and 12 hex digits.
std::string capability_id_from_name_or_path(std::string_view name, const std::string& path, std::size_t max);

// The id, or the id with "-2" … "-999", whichever is free first, with its suffix number.
std::optional<std::pair<std::string, unsigned>> unique_id_among(std::string_view id, const std::set<std::string>& taken,
                                                                std::size_t max);

// `base` cut to `max` characters, followed by " (n)" for n of 2 or more.
std::string numbered_name(std::string_view base, unsigned n, std::size_t max);

// The first numbered name whose lower case is not taken; `base` itself when none is free.
std::string free_destination_name(std::string_view base, const std::set<std::string>& taken, std::size_t max);

}  // namespace host::agent_capabilities
