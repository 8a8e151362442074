#include "desktop_entries/desktop_entry.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace computer_control::desktop_entries {

namespace fs = std::filesystem;

std::string DesktopEntry::value(const std::string &key) const {
  auto it = keys.find(key);
  return it == keys.end() ? std::string() : it->second;
}

std::string DesktopEntry::id() const {
  const std::string suffix = ".desktop";
  return fileName.ends_with(suffix) ? fileName.substr(0, fileName.size() - suffix.size()) : fileName;
}

std::vector<std::string> applicationFolders() {
  std::vector<std::string> folders;
  if (const char *home = std::getenv("HOME"); home && *home)
    folders.push_back(std::string(home) + "/.local/share/applications");
  folders.push_back("/usr/local/share/applications");
  folders.push_back("/usr/share/applications");
  return folders;
}

std::optional<DesktopEntry> readDesktopEntry(const std::string &path, const std::string &fileName) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  DesktopEntry entry{path, fileName, {}};
  std::string line;
  bool inGroup = false, seenGroup = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      seenGroup = seenGroup || inGroup;
      continue;
    }
    if (!inGroup) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key.find('[') != std::string::npos) continue;  // localised variants
    entry.keys.emplace(key, value);  // the first of repeated keys holds
  }
  if (!seenGroup) return std::nullopt;
  return entry;
}

std::vector<DesktopEntry> entriesIn(const std::string &folder) {
  std::vector<DesktopEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(".desktop")) continue;
    if (auto entry = readDesktopEntry(it->path().string(), name)) entries.push_back(std::move(*entry));
  }
  return entries;
}

namespace {

// The general escapes of string values: \s \n \t \r \\.
std::string unescapeValue(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == '\\' ? '\\' : (out += '\\', c);
  }
  return out;
}

// Removes every field code; "%%" stands for one "%".
std::string dropFieldCodes(const std::string &arg) {
  std::string out;
  for (size_t i = 0; i < arg.size(); i++) {
    if (arg[i] != '%') {
      out += arg[i];
    } else if (i + 1 < arg.size()) {
      if (arg[++i] == '%') out += '%';
    }
  }
  return out;
}

std::string searchPath(const std::string &program) {
  if (program.find('/') != std::string::npos) return program;
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + program;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    start = colon + 1;
  }
  return program;
}

}  // namespace

std::optional<std::vector<std::string>> execArguments(const std::string &exec) {
  std::string s = unescapeValue(exec);
  std::vector<std::string> args;
  std::string current;
  bool inArg = false, quoted = false, wasQuoted = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < s.size() && std::string("\"`$\\").find(s[i + 1]) != std::string::npos) {
        current += s[++i];
      } else {
        current += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inArg) args.push_back(wasQuoted ? current : dropFieldCodes(current));
      current.clear();
      inArg = wasQuoted = false;
    } else if (c == '"') {
      quoted = wasQuoted = inArg = true;
    } else {
      current += c;
      inArg = true;
    }
  }
  if (quoted) return std::nullopt;
  if (inArg) args.push_back(wasQuoted ? current : dropFieldCodes(current));
  // An argument that was only a field code is gone, not left empty.
  std::vector<std::string> kept;
  for (size_t i = 0; i < args.size(); i++)
    if (!args[i].empty() || i == 0) kept.push_back(args[i]);
  if (kept.empty() || kept[0].empty()) return std::nullopt;
  return kept;
}

std::optional<DesktopEntry> entryForProgram(const std::string &wmClass, const std::string &executablePath) {
  std::optional<DesktopEntry> byExec;
  for (const std::string &folder : applicationFolders()) {
    for (DesktopEntry &entry : entriesIn(folder)) {
      if (entry.value("Type") != "Application") continue;
      if (!wmClass.empty() && entry.value("StartupWMClass") == wmClass) return entry;
      if (byExec || executablePath.empty()) continue;
      auto args = execArguments(entry.value("Exec"));
      if (!args) continue;
      std::error_code ec;
      fs::path program = fs::canonical(searchPath((*args)[0]), ec);
      if (!ec && program == fs::path(executablePath)) byExec = std::move(entry);
    }
  }
  return byExec;
}

}  // namespace computer_control::desktop_entries
