/*
 * Handles localized plugin texts: picks the text to show for a locale, and checks that declared
 * texts are not blank and not too long. Lookup follows locale_fallback_chain, which reduces a
 * locale to English, Simplified Chinese or Japanese and puts the remaining fallbacks behind it.
 * Length limits count UTF-16 units, not bytes. collect_command_ids stands apart and gathers the
 * ids from a commands array.
 */
#include <algorithm>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::validation {
namespace {

// The hyphen test keeps a tag from matching a longer word: ja-jp matches ja, but jav does not.
bool is_or_begins(std::string_view s, std::string_view tag) {
  return s == tag || (s.size() > tag.size() && s.starts_with(tag) && s[tag.size()] == '-');
}

// Blankness is judged on the trimmed text, but the limit counts the whole string, so surrounding
// spaces use up units.
bool passes_text(const Json& value, std::size_t max_units) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return !base::trim(s).empty() && utf16_units(s) <= max_units;
}

}  // namespace

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    // Continuation bytes add nothing, so a two-byte letter counts as 1 unit and a four-byte emoji
    // as 1 + 1 = 2.
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;  // a four-byte sequence is a surrogate pair
  }
  return units;
}

// Examples: "ja_JP" gives ja, en, zh-CN; "zh_Hans_CN" gives zh-CN, en; "fr" and an empty locale
// give en, zh-CN. A bare zh must match exactly, so zh-TW takes the English chain.
std::vector<std::string> locale_fallback_chain(std::string_view locale) {
  std::string s(base::trim(locale));
  std::replace(s.begin(), s.end(), '_', '-');
  s = base::lower_full(s);
  std::string primary = "en";
  if (is_or_begins(s, "zh-cn") || is_or_begins(s, "zh-hans") || is_or_begins(s, "zh-sg") || s == "zh")
    primary = "zh-CN";
  else if (is_or_begins(s, "ja"))
    primary = "ja";
  std::vector<std::string> chain{primary};
  if (primary != "en") chain.push_back("en");
  if (std::find(chain.begin(), chain.end(), "zh-CN") == chain.end()) chain.push_back("zh-CN");
  return chain;
}

// The result points into map and is valid only while that map stays unchanged. A missing or blank
// field falls through to the next locale, so name and description can come from different
// languages. Null means that no locale in the chain has the text.
const std::string* pick_localized_text(const std::optional<records::DisplayTexts>& map, std::string_view locale,
                                       TextField field) {
  if (!map) return nullptr;
  for (const auto& key : locale_fallback_chain(locale)) {
    auto it = map->find(key);
    if (it == map->end()) continue;
    const auto& texts = it->second;
    const auto& text = field == TextField::name          ? texts.name
                       : field == TextField::description ? texts.description
                                                         : texts.safetyNotes;
    if (text && !base::trim(*text).empty()) return &*text;
  }
  return nullptr;
}

// A plain string serves all locales. An object must hold both en and zh-CN, the two keys that
// every fallback chain contains, so a lookup by any locale finds a text.
bool check_localized_text(const Json& value, std::size_t max_units) {
  if (value.is_string()) return passes_text(value, max_units);
  if (!value.is_object()) return false;
  auto en = value.find("en"), zh = value.find("zh-CN");
  return en != value.end() && zh != value.end() && passes_text(*en, max_units) && passes_text(*zh, max_units);
}

Status check_provider_localized_texts(std::string_view id, const Json& provider) {
  if (const Json* category = member(provider, "category"); category && !check_localized_text(*category, 128))
    return fail(ErrorCode::plugin_invalid,
                "PLUGIN_INVALID: provider " + std::string(id) +
                    " category must be a string or localized strings of at most 128 characters");
  if (const Json* description = member(provider, "description"); description && !check_localized_text(*description, 280))
    return fail(ErrorCode::plugin_invalid,
                "PLUGIN_INVALID: provider " + std::string(id) +
                    " description must be a string or localized strings of at most 280 characters");
  return {};
}

// Malformed input is skipped, not reported: a value that is not an array gives an empty list, and
// entries without a string id are left out. Order and duplicates are kept.
std::vector<std::string> collect_command_ids(const Json& commands) {
  std::vector<std::string> ids;
  if (!commands.is_array()) return ids;
  for (const auto& entry : commands)
    if (entry.is_object())
      if (auto id = entry.find("id"); id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
  return ids;
}

}  // namespace host::plugins::validation
