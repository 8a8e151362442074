// Desktop entry files: the applications a user can start, and how to start them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace computer_control::desktop_entries {

struct DesktopEntry {
  std::string path;      // the file itself
  std::string fileName;  // its name within its folder
  std::map<std::string, std::string> keys;  // the [Desktop Entry] group, unlocalised keys only

  std::string value(const std::string &key) const;
  bool isTrue(const std::string &key) const { return value(key) == "true"; }
  // An application entry that menus show.
  bool listable() const { return value("Type") == "Application" && !isTrue("Hidden") && !isTrue("NoDisplay"); }
  // The file name less ".desktop".
  std::string id() const;
};

// ~/.local/share/applications (when HOME is set), /usr/local/share/applications, /usr/share/applications.
std::vector<std::string> applicationFolders();

// The entries of one folder, by listing it (no recursion); an unreadable folder has none.
std::vector<DesktopEntry> entriesIn(const std::string &folder);

std::optional<DesktopEntry> readDesktopEntry(const std::string &path, const std::string &fileName);

// The Exec value as an argument vector: desktop-entry quoting undone, field codes dropped.
// Nothing when the quoting is broken or no program remains.
std::optional<std::vector<std::string>> execArguments(const std::string &exec);

// The entry whose StartupWMClass is wmClass, else whose Exec program is the executable.
std::optional<DesktopEntry> entryForProgram(const std::string &wmClass, const std::string &executablePath);

}  // namespace computer_control::desktop_entries
