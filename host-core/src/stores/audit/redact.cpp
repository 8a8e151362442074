/*
 * Masks secrets and local paths in free text and in JSON payloads. redact_text runs an ordered
 * list of regex rules, each on the result of the one before, and then shortens the text.
 * redact_json walks a payload and lets the member's name choose the treatment: mask the value,
 * treat it as a path, or descend into it. The rules are compiled on first use and share their
 * index with kRules.
 */
#include <array>
#include <string>

#include "stores/audit/audit.hpp"
#include "core/base/case.hpp"
#include "core/base/home.hpp"
#include "core/base/utf8.hpp"
#include "tools/regex/regex.hpp"

namespace host::audit {
namespace {

using Json = nlohmann::json;

// The secret-bearing key names that free text may carry as key=value or "key": "value".
#define SECRET_KEYS                                                                                                \
  "access[_-]?token|refresh[_-]?token|id[_-]?token|token|secret|password|passwd|api[_-]?key|apikey|authorization|" \
  "proxy-authorization|cookie|set-cookie|credentials?|private[_-]?key|client[_-]?secret"

// The $n in a replacement puts back a captured group, so the context stays readable:
// "token=abc123" becomes "token=***REDACTED***".
struct Rule {
  const char* pattern;
  const char* replacement;
};

// In order: a PEM block first (the path rule would cut it up), the free-text path rule last.
constexpr std::array kRules{
    Rule{"-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----[\\s\\S]*?-----END (?:[A-Z0-9]+ )*PRIVATE KEY-----",
         "***REDACTED***"},
    Rule{"(?i)(https?://)[^/\\s:@]+:[^@\\s]+@", "$1***:***@"},
    Rule{"(?i)\\b(bearer|basic)\\s+[A-Za-z0-9+/_=.-]{8,}", "$1 ***REDACTED***"},
    Rule{"(?i)([\"'])(" SECRET_KEYS ")\\1(\\s*[:=]\\s*)([\"'])(?:(?!\\4)[^\\\\]|\\\\.)*\\4", "$1$2$1$3$4***REDACTED***$4"},
    Rule{"(?i)\\b((?:" SECRET_KEYS ")\\s*[:=]\\s*)[^\\s,;&}\"']+", "$1***REDACTED***"},
    Rule{"(?i)\\b(?:sk|rk|pk)-[A-Za-z0-9_-]{10,}\\b|"
         "\\b(?:ghp_|gho_|ghu_|ghs_|ghr_|github_pat_|glpat-|xox[abprs]-|AIza|ya29\\.)[A-Za-z0-9._-]{8,}\\b",
         "***REDACTED***"},
    Rule{"\\beyJ[A-Za-z0-9_-]+\\.eyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]*", "***REDACTED***"},
    Rule{"\\bAKIA[A-Z0-9]{16}\\b", "***REDACTED***"},
    Rule{"(^|[\\s(\"'=])((?:/|[A-Za-z]:[\\\\/]|\\\\\\\\)[^\\s\"'=,;)}]*)", "$1<local-path>"},
};

#undef SECRET_KEYS

// Compiled once per process, shared read-only by every thread.
const std::vector<tools::Regex>& compiled_rules() {
  // Initialisation of a local static runs once even when threads race to the first call. Each
  // pattern in kRules must compile, because the result is dereferenced unchecked, and the order
  // must stay that of kRules, since redact_text pairs the two by index.
  static const std::vector<tools::Regex> rules = [] {
    std::vector<tools::Regex> out;
    for (const Rule& r : kRules) out.push_back(*tools::Regex::compile(r.pattern));
    return out;
  }();
  return rules;
}

// Matched anywhere in the lower-cased name, so "accessToken" is caught, and so is "tokenCount".
constexpr std::array<std::string_view, 11> kSecretNameParts{
    "secret", "api_key", "apikey", "authorization", "token",  "password",
    "passwd", "privatekey", "private_key", "credential", "cookie"};
// Matched only at the end of the lower-cased name: "workspaceRoot" counts as a path, "pathCount"
// does not.
constexpr std::array<std::string_view, 9> kPathNameEnds{"path", "cwd",       "root",      "file",   "filename",
                                                        "dir",  "directory", "workspace", "project"};

bool secret_name(const std::string& lower) {
  for (auto part : kSecretNameParts)
    if (lower.find(part) != std::string::npos) return true;
  // x-api-key, api-key
  return lower.find("api-key") != std::string::npos;
}

bool path_name(const std::string& lower) {
  for (auto end : kPathNameEnds)
    if (lower.ends_with(end)) return true;
  return false;
}

}  // namespace

std::string redact_text(std::string_view text) {
  std::string out(text);
  const auto& rules = compiled_rules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // A rule that hits its work limit leaves the text as the earlier rules made it.
    if (auto replaced = rules[i].replace_all(out, kRules[i].replacement)) out = std::move(*replaced);
  }
  // The cut comes after the masking; done earlier, it could leave half a secret that no rule
  // recognises. The limit counts characters, and the marker is added on top of it.
  if (base::count_chars(out) > kMaxTextChars) {
    out.resize(base::prefix_bytes(out, kMaxTextChars));
    out += "\u2026[truncated]";
  }
  return out;
}

std::string redact_path_value(std::string_view text) { return redact_path_value(text, base::home_folder()); }

std::string redact_path_value(std::string_view text, const std::optional<std::string>& home) {
  // An empty home would be a prefix of every text, so it switches the rule off.
  if (home && !home->empty() && base::is_valid_utf8(*home)) {
    if (text == *home) return "<home>";
    // The separator check keeps "/home/developer" from passing as a folder inside "/home/dev".
    if (text.size() > home->size() && text.starts_with(*home) &&
        (text[home->size()] == '/' || text[home->size()] == '\\'))
      return "<home>" + redact_text(text.substr(home->size() + 1));
  }
  // The colon test catches drive letters such as "C:". A relative path goes on to the free-text
  // rules.
  if (!text.empty() && (text[0] == '/' || text[0] == '\\' || (text.size() > 1 && text[1] == ':')))
    return "<local-path>";
  return redact_text(text);
}

// Containers are kept at depths 0 to 4 and replaced by a marker below that; texts and numbers are
// still handled at depth 5.
Json redact_json(const Json& value, unsigned depth) {
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    if (depth > kMaxDepth) return "[DepthLimited]";
    Json out = Json::array();
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < n && i < kMaxArrayItems; ++i) out.push_back(redact_json(value[i], depth + 1));
    // An array of 40 items keeps 32 and gains "[8 items omitted]".
    if (n > kMaxArrayItems) out.push_back("[" + std::to_string(n - kMaxArrayItems) + " items omitted]");
    return out;
  }
  if (value.is_object()) {
    if (depth > kMaxDepth) return "[DepthLimited]";
    Json out = Json::object();
    std::size_t kept = 0;
    for (const auto& [name, member] : value.items()) {  // sorted by name
      if (kept == kMaxObjectMembers) break;
      ++kept;
      const std::string lower = base::ascii_lower(name);
      // The secret test comes first and ignores the value's type, so a whole object under such a
      // name is masked.
      if (secret_name(lower))
        out[name] = kRedacted;
      else if (path_name(lower) && member.is_string())
        out[name] = redact_path_value(member.get_ref<const std::string&>());
      else
        out[name] = redact_json(member, depth + 1);
    }
    // Of 60 members, the first 48 by name stay and this field says 12.
    if (value.size() > kMaxObjectMembers) out["_omittedFields"] = value.size() - kMaxObjectMembers;
    return out;
  }
  return value;
}

}  // namespace host::audit
