/*
 * Checks the settings, globalShortcuts and composerTransforms sections of a plugin's contributes
 * object and defines the syntax of key combinations. Shortcut settings and global shortcuts must
 * name a command, which is looked up among the ids in the sibling commands array, so their checks
 * read a second section besides their own. Both pass their default keys to check_shortcut_keys.
 * Each section check ends at the first broken rule and requires its keys or ids to be unique
 * within the section.
 */
#include <algorithm>
#include <set>

#include "core/base/utf8.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::validation {
namespace {

std::unexpected<Error> refuse(std::string text) { return fail(ErrorCode::plugin_invalid, "PLUGIN_INVALID: " + text); }

// commands may be absent. The list is then empty, and a shortcut that names a command is refused
// as referring to an undeclared one.
std::vector<std::string> declared_commands(const Json& contributes) {
  const Json* commands = member(contributes, "commands");
  return commands ? collect_command_ids(*commands) : std::vector<std::string>{};
}

bool declared(const std::vector<std::string>& ids, std::string_view command) {
  return std::find(ids.begin(), ids.end(), command) != ids.end();
}

bool is_scalar(const Json& v) { return v.is_boolean() || v.is_number() || v.is_string(); }

// Accepts F1 to F12 with a capital F. The size test refuses a lone F, which is_key handles as a
// plain letter.
bool is_function_key(std::string_view part) {
  if (part.size() < 2 || part.front() != 'F') return false;
  int n = 0;
  for (char c : part.substr(1)) {
    if (c < '0' || c > '9') return false;
    // The cap keeps n from overflowing on a long run of digits. For F99999 it goes 9, 99, 999,
    // 1000, 1000, which is out of range and refused.
    n = std::min(n * 10 + (c - '0'), 1000);
  }
  return n >= 1 && n <= 12;
}

// Names are case-sensitive, so Tab passes and tab does not. A single character must be a letter or
// digit; punctuation has to be given by name, such as Comma for the comma key.
bool is_key(std::string_view part) {
  static constexpr std::string_view kNamed[] = {
      "Tab",     "End",       "Home",      "Enter",     "Space",     "Comma",      "Equal",
      "Minus",   "Slash",     "Quote",     "Delete",    "Insert",    "PageUp",     "Period",
      "ArrowUp", "PageDown",  "Backspace", "ArrowDown", "ArrowLeft", "Backslash",  "Semicolon",
      "Backquote", "ArrowRight", "BracketLeft", "BracketRight"};
  if (part.size() == 1) {
    char c = part.front();
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return is_function_key(part) || std::find(std::begin(kNamed), std::end(kNamed), part) != std::end(kNamed);
}

bool is_modifier(std::string_view part) {
  return part == "Ctrl" || part == "Alt" || part == "Shift" || part == "Mod";
}

// A title that is a non-blank string, or an object whose "en" and "zh-CN" are.
bool localized_title(const Json& value) {
  if (value.is_string()) return is_non_blank_string(&value);
  return value.is_object() && is_non_blank_string(member(value, "en")) && is_non_blank_string(member(value, "zh-CN"));
}

}  // namespace

// Ctrl+Shift+K splits into three parts, of which the last must be a key and the others modifiers.
// A single part must be a function key, so F5 passes and K alone does not. "Ctrl+" ends in an
// empty part, which is_key refuses.
bool check_shortcut_keys(const Json& value) {
  if (!value.is_string()) return false;
  std::string_view text = value.get_ref<const std::string&>();
  std::vector<std::string_view> parts;
  // At least one part is pushed even for empty text, which is what makes front() and back() below
  // valid.
  for (std::size_t start = 0;;) {
    std::size_t at = text.find('+', start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() == 1) return is_function_key(parts.front());
  if (!is_key(parts.back())) return false;
  // The range stops before the last part, which has just been accepted as the key. The modifiers
  // may come in any order.
  return std::all_of(parts.begin(), parts.end() - 1, is_modifier);
}

Status check_settings(const Package&, const Json& contributes) {
  auto list = expect_array(contributes.at("settings"), "contributes.settings");
  if (!list) return std::unexpected(list.error());
  // Gathered once before the loop, since each shortcut setting looks its command up in it.
  const auto commands = declared_commands(contributes);
  static const std::set<std::string, std::less<>> kTypes = {"json", "string", "number", "boolean", "select", "shortcut"};
  std::set<std::string> keys;
  for (const auto& entry : **list) {
    if (!entry.is_object()) return refuse("contributes.settings entry must be an object");
    const Json* key_value = member(entry, "key");
    // Setting keys may contain dots, unlike the plain identifiers used for providers or services.
    if (!key_value || !key_value->is_string() || !is_dotted_key(key_value->get_ref<const std::string&>()))
      return refuse("setting key is missing or invalid");
    const std::string key = key_value->get<std::string>();
    if (!keys.insert(key).second) return refuse("duplicate setting key " + key);
    if (!is_non_blank_string(member(entry, "title"))) return refuse("setting " + key + " requires a title");
    const Json* type_value = member(entry, "type");
    if (!type_value || !type_value->is_string()) return refuse("setting " + key + " requires a type");
    const std::string type = type_value->get<std::string>();
    if (!kTypes.contains(type)) return refuse("setting " + key + " has unsupported type " + type);
    // Only a true value is refused; an explicit false is the same as leaving the field out.
    // is_boolean has to come first because get<bool> throws on other types.
    if (const Json* secret = member(entry, "secret"); secret && secret->is_boolean() && secret->get<bool>())
      return refuse("setting " + key + " cannot be secret in this release");
    if (type == "select") {
      const Json* options = member(entry, "enum");
      if (!options || !options->is_array() || options->empty())
        return refuse("select setting " + key + " requires enum options");
      // member returns null when the option is not an object, so a bare string in the enum is
      // refused here without a test of its own. The label must be a string, while the value may be
      // a string, number or boolean.
      for (const auto& option : *options) {
        const Json* label = member(option, "label");
        const Json* value = member(option, "value");
        if (!label || !label->is_string() || !value || !is_scalar(*value))
          return refuse("select setting " + key + " has an invalid enum option");
      }
    } else if (type == "shortcut") {
      // scope may be left out; among strings, plugin is the only one that passes.
      if (const Json* scope = member(entry, "scope"); scope && scope->is_string() && *scope != "plugin")
        return refuse("setting " + key + " only supports the plugin shortcut scope");
      const Json* command = member(entry, "command");
      if (!is_non_blank_string(command)) return refuse("shortcut setting " + key + " requires a command");
      if (!declared(commands, command->get_ref<const std::string&>()))
        return refuse("shortcut setting " + key + " references an undeclared command");
      // A shortcut may come without default keys, but keys that are given must follow the
      // combination syntax.
      if (const Json* keys_value = member(entry, "default"); keys_value && !check_shortcut_keys(*keys_value))
        return refuse("shortcut setting " + key + " has an invalid default");
    }
  }
  return {};
}

Status check_global_shortcuts(const Package& pkg, const Json& contributes) {
  auto list = expect_array(contributes.at("globalShortcuts"), "contributes.globalShortcuts");
  if (!list) return std::unexpected(list.error());
  // Both the limit and the empty case come before the permission: nine entries fail for their
  // count, and none at all pass without keyboard.globalShortcut.
  if ((*list)->size() > 8) return refuse("contributes.globalShortcuts allows at most 8 entries");
  if ((*list)->empty()) return {};
  if (auto ok = require_permission(pkg.manifest, "keyboard.globalShortcut", "global shortcuts"); !ok) return ok;
  const auto commands = declared_commands(contributes);
  std::set<std::string> ids;
  for (const auto& entry : **list) {
    if (!entry.is_object()) return refuse("contributes.globalShortcuts entry must be an object");
    const Json* id_value = member(entry, "id");
    // Ids here follow the dotted rule, so panel.toggle is valid; composer transform ids below may
    // not contain dots.
    if (!id_value || !id_value->is_string() || !is_dotted_key(id_value->get_ref<const std::string&>()))
      return refuse("global shortcut id is missing or invalid");
    const std::string id = id_value->get<std::string>();
    if (!ids.insert(id).second) return refuse("duplicate global shortcut id " + id);
    const Json* command = member(entry, "command");
    if (!is_non_blank_string(command)) return refuse("global shortcut " + id + " requires a command");
    if (!declared(commands, base::trim(command->get_ref<const std::string&>())))
      return refuse("global shortcut " + id + " references an undeclared command");
    if (const Json* keys_value = member(entry, "default"); keys_value && !check_shortcut_keys(*keys_value))
      return refuse("global shortcut " + id + " has an invalid default");
  }
  return {};
}

Status check_composer_transforms(const Package& pkg, const Json& contributes) {
  auto list = expect_array(contributes.at("composerTransforms"), "contributes.composerTransforms");
  if (!list) return std::unexpected(list.error());
  if ((*list)->empty()) return {};
  if (auto ok = require_permission(pkg.manifest, "composer.transform", "composer transforms"); !ok) return ok;
  std::set<std::string> ids;
  for (const auto& entry : **list) {
    if (!entry.is_object()) return refuse("contributes.composerTransforms entry must be an object");
    const Json* id_value = member(entry, "id");
    if (!id_value || !id_value->is_string() || !is_valid_identifier(id_value->get_ref<const std::string&>()))
      return refuse("composer transform id is missing or invalid");
    const std::string id = id_value->get<std::string>();
    if (!ids.insert(id).second) return refuse("duplicate composer transform id " + id);
    // The loop tests only the form of titles that are present. The presence test after it covers
    // title alone, which leaves undoTitle optional.
    for (const char* name : {"title", "undoTitle"})
      if (const Json* title = member(entry, name); title && !localized_title(*title))
        return refuse("composer transform " + id + " has an invalid " + name);
    if (!member(entry, "title")) return refuse("composer transform " + id + " requires a title");
  }
  return {};
}

}  // namespace host::plugins::validation
