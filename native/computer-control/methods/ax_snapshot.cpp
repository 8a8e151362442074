#include "methods/ax_snapshot.h"

#include <cstdio>

#include "methods/ax_readers.h"
#include "text/graphemes.h"

namespace computer_control::methods {

using platform::AxElement;

namespace {

constexpr int kMaximumDepth = 40;
constexpr int64_t kFieldBudget = 200000;

std::string blanksForLineFeeds(std::string s) {
  for (char &c : s)
    if (c == '\n') c = ' ';
  return s;
}

std::string joinParts(const std::vector<std::string> &parts, const char *separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

int64_t characters(const std::optional<std::string> &s) {
  return s ? static_cast<int64_t>(text::characterCount(*s)) : 0;
}

// Cuts the line to the budget, appends it and charges its length plus one.
void appendLine(std::vector<std::string> &lines, int64_t &budget, const std::string &line) {
  std::string cut = budget > 0 ? text::firstCharacters(line, static_cast<size_t>(budget)) : std::string();
  budget -= static_cast<int64_t>(text::characterCount(cut)) + 1;
  lines.push_back(std::move(cut));
}

struct SnapshotWalk {
  SnapshotWalk(int64_t nodes, int64_t chars) : maximumNodes(nodes), charBudget(chars) {}
  int64_t maximumNodes;
  int64_t count = 0;
  int64_t charBudget;
  int64_t fieldBudget = kFieldBudget;
  bool truncated = false;
  std::vector<nlohmann::json> nodes;
  std::vector<std::string> lines;
  std::map<std::string, std::shared_ptr<AxElement>> elements;
  std::string revisionText;

  void walk(const std::shared_ptr<AxElement> &element, const std::string &token, int depth) {
    if (count >= maximumNodes || charBudget <= 0 || fieldBudget <= 0 || depth >= kMaximumDepth) {
      truncated = true;
      return;
    }
    count++;
    std::string role = element->role().value_or("AXUnknown");
    std::optional<std::string> name = clipAxField(element->title());
    std::optional<std::string> description = clipAxField(element->description());
    std::optional<std::string> value = clipAxField(axValueString(*element));
    std::optional<std::string> automationId = clipAxField(element->identifier());
    fieldBudget -= static_cast<int64_t>(text::characterCount(role)) + characters(name) + characters(description) +
                   characters(value) + characters(automationId);
    std::optional<bool> enabled = element->enabled();
    std::optional<AxBounds> bounds = axBounds(*element);
    std::vector<std::string> actions = element->actionNames();

    nlohmann::json node = {{"token", token}, {"role", role}};
    if (name) node["name"] = *name;
    if (description) node["description"] = *description;
    if (value) node["value"] = *value;
    if (automationId) node["automationId"] = *automationId;
    if (enabled) node["enabled"] = *enabled;
    if (bounds) node["bounds"] = {{"x", bounds->x}, {"y", bounds->y}, {"width", bounds->width}, {"height", bounds->height}};
    if (!actions.empty()) node["actions"] = actions;
    nodes.push_back(std::move(node));
    elements[token] = element;

    std::string boundsText;
    if (bounds)
      boundsText = std::to_string(bounds->x) + "," + std::to_string(bounds->y) + "," + std::to_string(bounds->width) +
                   "," + std::to_string(bounds->height);
    revisionText += joinParts({token, role, name.value_or(""), description.value_or(""), value.value_or(""),
                               automationId.value_or(""), enabled ? (*enabled ? "1" : "0") : "", boundsText,
                               joinParts(actions, ",")},
                              "|");
    revisionText += '\n';

    std::vector<std::string> parts{role};
    for (const auto &field : {name, description, value})
      if (field) parts.push_back(blanksForLineFeeds(*field));
    appendLine(lines, charBudget, joinParts(parts, " | "));

    std::vector<std::shared_ptr<AxElement>> children = element->children();
    for (size_t i = 0; i < children.size(); i++) walk(children[i], token + "." + std::to_string(i), depth + 1);
  }
};

struct TextWalk {
  TextWalk(int64_t nodes, int64_t chars) : maximumNodes(nodes), charBudget(chars) {}
  int64_t maximumNodes;
  int64_t count = 0;
  int64_t charBudget;
  std::vector<std::string> lines;

  void walk(const std::shared_ptr<AxElement> &element, int depth) {
    if (count >= maximumNodes) return;
    if (depth >= kMaximumDepth || charBudget <= 0) return;
    count++;
    std::vector<std::string> parts{element->role().value_or("AXUnknown")};
    platform::AxValue value = element->value();
    std::optional<std::string> valueText;
    if (value.kind == platform::AxValue::Kind::text) valueText = value.text;
    for (const auto &field : {element->title(), element->description(), valueText})
      if (field && !field->empty()) parts.push_back(blanksForLineFeeds(*field));
    if (std::optional<std::string> subrole = element->subrole(); subrole && !subrole->empty())
      parts.push_back("(" + *subrole + ")");
    appendLine(lines, charBudget, joinParts(parts, " | "));
    for (const auto &child : element->children()) walk(child, depth + 1);
  }
};

std::shared_ptr<AxElement> orSilent(std::shared_ptr<AxElement> root) {
  return root ? root : std::make_shared<platform::SilentAxElement>();
}

}  // namespace

std::string fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(hash));
  return buf;
}

AxSnapshot walkSnapshot(std::shared_ptr<AxElement> root, int64_t maximumNodes, int64_t maximumChars) {
  SnapshotWalk w(maximumNodes, maximumChars);
  w.walk(orSilent(std::move(root)), "e0", 0);
  return AxSnapshot{fnv1a(w.revisionText), std::move(w.nodes), std::move(w.elements), w.truncated,
                    joinParts(w.lines, "\n")};
}

std::string walkText(std::shared_ptr<AxElement> root, int64_t maximumNodes, int64_t maximumChars) {
  TextWalk w(maximumNodes, maximumChars);
  w.walk(orSilent(std::move(root)), 0);
  return joinParts(w.lines, "\n");
}

std::string axText(platform::Platform &p, int32_t pid, int64_t maximumNodes, int64_t maximumChars) {
  return walkText(p.axFocusedWindow(pid), maximumNodes, maximumChars);
}

std::optional<std::vector<nlohmann::json>> axSubtreeNodes(const std::vector<nlohmann::json> &nodes,
                                                          const std::string &rootToken) {
  auto tokenOf = [](const nlohmann::json &n) -> const std::string * {
    auto it = n.find("token");
    return it != n.end() && it->is_string() ? it->get_ptr<const std::string *>() : nullptr;
  };
  bool known = false;
  for (const auto &n : nodes)
    if (const std::string *t = tokenOf(n); t && *t == rootToken) known = true;
  if (!known) return std::nullopt;
  std::vector<nlohmann::json> out;
  std::string prefix = rootToken + ".";
  for (const auto &n : nodes)
    if (const std::string *t = tokenOf(n); t && (*t == rootToken || t->starts_with(prefix))) out.push_back(n);
  return out;
}

}  // namespace computer_control::methods
