/*
 * Checks the mcpServers and bus sections of a plugin's contributes object. An MCP server uses
 * either stdio or http, and each transport has its own permission, required field and forbidden
 * fields. Bus entries are dotted topics that are split into segments; subscribe patterns may hold
 * wildcards, publish topics may not. Both section checks read their key with at(), so they may be
 * called only when it is present, and they end at the first broken rule.
 */
#include <set>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "domain/plugins/package/package.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::validation {
namespace {

std::unexpected<Error> refuse(std::string text) { return fail(ErrorCode::plugin_invalid, "PLUGIN_INVALID: " + text); }

// A segment starts with a letter or digit; later characters may also be - or _. The ranges are
// compared directly, so the result does not depend on the C locale as isalnum would.
bool topic_char(char c, bool first) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || (!first && (c == '-' || c == '_'));
}

Status check_stdio_command(const Package& pkg, const std::string& id, const Json& server) {
  const Json* command_value = member(server, "command");
  if (!is_non_blank_string(command_value)) return refuse("mcp server " + id + " requires command");
  const std::string command(base::trim(command_value->get_ref<const std::string&>()));
  // A separator of either kind makes the command a path in the package, and that file must exist.
  // Without one it is a bare program name such as python3.11, of which only the characters are
  // checked; it is not looked up.
  if (command.find('/') != std::string::npos || command.find('\\') != std::string::npos) {
    auto resolved = package::check_package_path(pkg.root, command);
    if (!resolved) return std::unexpected(resolved.error());
    if (!pkg.fs.stat(*resolved).exists) return refuse("mcp server " + id + " command missing: " + command);
  } else if (has_char_outside_id_set(command)) {
    return refuse("mcp server " + id + " command is not an executable name");
  }
  if (const Json* args = member(server, "args")) {
    // The array test has to come before the loop, because iterating a JSON object would visit its
    // values as if they were arguments.
    auto list = expect_array(*args, "mcp server args");
    if (!list) return std::unexpected(list.error());
    for (const auto& arg : *args)
      if (!arg.is_string()) return refuse("mcp server " + id + " args must be strings");
  }
  return {};
}

Status check_server(const Package& pkg, const std::string& id, const Json& server) {
  const Json* transport = member(server, "transport");
  // Comparing a JSON value that is not a string with "http" gives false, so a missing transport
  // and one of the wrong type end in the same refusal. There is no default transport.
  const bool http = transport && *transport == "http";
  const bool stdio = transport && *transport == "stdio";
  if (!http && !stdio) return refuse("mcp server " + id + " transport must be stdio or http");
  if (http) {
    if (auto ok = require_permission(pkg.manifest, "mcp.server.remote", "remote mcp servers"); !ok) return ok;
    // member tests presence, not content, so even an empty args array or a null env is refused for
    // http.
    if (member(server, "command") || member(server, "args") || member(server, "env"))
      return refuse("mcp server " + id + " must not set command, args or env");
    const Json* url = member(server, "url");
    if (!url || !url->is_string()) return refuse("mcp server " + id + " requires url");
    if (auto ok = check_mcp_server_url(id, url->get_ref<const std::string&>()); !ok) return ok;
  } else {
    if (auto ok = require_permission(pkg.manifest, "mcp.server.local", "stdio mcp servers"); !ok) return ok;
    if (member(server, "url") || member(server, "headers"))
      return refuse("mcp server " + id + " must not set url or headers");
    if (auto ok = check_stdio_command(pkg, id, server); !ok) return ok;
  }
  // enabledWhen is optional and follows the same rules for both transports.
  if (const Json* when = member(server, "enabledWhen")) {
    if (!when->is_object()) return refuse("mcp server " + id + " enabledWhen must be an object");
    if (!is_non_blank_string(member(*when, "setting"))) return refuse("mcp server " + id + " enabledWhen.setting is required");
    const Json* equals = member(*when, "equals");
    if (!equals) return refuse("mcp server " + id + " enabledWhen.equals is required");
    // Only the type matters here: false, 0 and an empty string are accepted values, while null,
    // arrays and objects are refused.
    if (!equals->is_boolean() && !equals->is_number() && !equals->is_string())
      return refuse("mcp server " + id + " enabledWhen.equals must be a scalar");
  }
  return {};
}

}  // namespace

// Takes the topic characters and adds + and ., so g++ passes while a space, a slash or a non-ASCII
// byte is reported. Empty text gives false, so callers must test for blank input themselves.
bool has_char_outside_id_set(std::string_view text) {
  for (char c : text)
    if (!topic_char(c, false) && c != '+' && c != '.') return true;
  return false;
}

Status check_mcp_server_url(std::string_view server_id, std::string_view url) {
  const std::string id(server_id);
  // Lower-casing lets a scheme written as HTTPS match. rest and authority are views into this
  // string, so it has to outlive them and stay unchanged.
  std::string text = base::ascii_lower(base::trim(url));
  std::string_view rest;
  if (text.starts_with("http://"))
    rest = std::string_view(text).substr(7);
  else if (text.starts_with("https://"))
    rest = std::string_view(text).substr(8);
  else
    return refuse("mcp server " + id + " url must use http or https");
  // The authority ends at the first /, ? or #; without one, find_first_of gives npos and substr
  // takes everything. For host:8080/mcp?x=1 it is host:8080. Because of this cut, an @ in the path
  // or query does not count as credentials.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return refuse("mcp server " + id + " url is missing a host");
  if (authority.find('@') != std::string_view::npos) return refuse("mcp server " + id + " url must not embed credentials");
  // Brackets enclose an IPv6 literal, whose own colons must not be read as the start of a port. A
  // closing bracket at index 1 means that the brackets are empty.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return refuse("mcp server " + id + " url host is malformed");
    if (close == 1) return refuse("mcp server " + id + " url is missing a host");
    return {};
  }
  // A leading colon, as in :8080, gives a port without a host.
  if (authority.front() == ':') return refuse("mcp server " + id + " url is missing a host");
  return {};
}

// Accepts at most 128 bytes and 8 segments. With wildcards, * fills one whole segment at any
// position and ** may only be the last: build.*.done and build.** pass, **.done does not. Without
// wildcards both fail the character test, and so does a partial form such as build* in either
// mode.
bool is_valid_bus_topic(std::string_view text, bool wildcards) {
  if (text.empty() || text.size() > 128) return false;
  std::vector<std::string_view> segments;
  // The piece after the last dot is pushed before the loop breaks. Text without a dot therefore
  // gives one segment, and a trailing dot gives an empty last segment, which is refused below.
  for (std::size_t start = 0;;) {
    auto at = text.find('.', start);
    segments.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (segments.size() > 8) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto seg = segments[i];
    if (wildcards && seg == "*") continue;
    if (wildcards && seg == "**") {
      if (i + 1 == segments.size()) continue;
      return false;
    }
    // The empty test must come first, since front() on an empty view is undefined.
    if (seg.empty() || !topic_char(seg.front(), true)) return false;
    for (char c : seg.substr(1))
      if (!topic_char(c, false)) return false;
  }
  return true;
}

Status check_mcp_servers(const Package& pkg, const Json& contributes) {
  auto list = expect_array(contributes.at("mcpServers"), "contributes.mcpServers");
  if (!list) return std::unexpected(list.error());
  std::set<std::string> ids;
  for (const auto& server : **list) {
    if (!server.is_object()) return refuse("contributes.mcpServers entry must be an object");
    const Json* id_value = member(server, "id");
    // The id is validated before anything else in the entry because the later messages quote it.
    if (!id_value || !id_value->is_string() || !is_valid_identifier(id_value->get_ref<const std::string&>()))
      return refuse("mcp server id is missing or invalid");
    const std::string id = id_value->get<std::string>();
    if (!ids.insert(id).second) return refuse("duplicate mcp server id " + id);
    if (auto ok = check_server(pkg, id, server); !ok) return ok;
  }
  return {};
}

// Both lists are optional. The work runs in passes, first array types, then permissions, then
// entries, so a subscribe value of the wrong type is reported before a bad publish topic.
Status check_bus(const Package& pkg, const Json& contributes) {
  const Json& bus = contributes.at("bus");
  if (!bus.is_object()) return refuse("contributes.bus must be an object");
  const Json* publish = member(bus, "publish");
  const Json* subscribe = member(bus, "subscribe");
  if (publish)
    if (auto ok = expect_array(*publish, "contributes.bus.publish"); !ok) return std::unexpected(ok.error());
  if (subscribe)
    if (auto ok = expect_array(*subscribe, "contributes.bus.subscribe"); !ok) return std::unexpected(ok.error());
  // Only a list with entries needs its permission; the two permissions are independent of each
  // other.
  if (publish && !publish->empty())
    if (auto ok = require_permission(pkg.manifest, "bus.publish", "bus publishing"); !ok) return ok;
  if (subscribe && !subscribe->empty())
    if (auto ok = require_permission(pkg.manifest, "bus.subscribe", "bus subscriptions"); !ok) return ok;
  if (publish)
    for (const auto& topic : *publish) {
      if (!topic.is_string()) return refuse("bus publish topics must be strings");
      if (!is_valid_bus_topic(topic.get_ref<const std::string&>(), false))
        return refuse("bus publish topic " + topic.get<std::string>() + " is not a valid topic");
    }
  if (subscribe)
    for (const auto& pattern : *subscribe) {
      if (!pattern.is_string()) return refuse("bus subscribe patterns must be strings");
      if (!is_valid_bus_topic(pattern.get_ref<const std::string&>(), true))
        return refuse("bus subscribe pattern " + pattern.get<std::string>() + " is not valid");
    }
  return {};
}

}  // namespace host::plugins::validation
