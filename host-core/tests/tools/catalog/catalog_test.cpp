/*
 * Pins what find_tool answers for a tool name: its kind, runner, operation and flags. The tests
 * are tables or short lists of names, each looked up on its own, so they share no state and their
 * order does not matter. Near misses sit beside the real names to fix where a match ends.
 */
#include "tools/catalog/catalog.hpp"

#include <gtest/gtest.h>

namespace host::tools {
namespace {

TEST(ToolCatalog, NamesMatchExactlyAndPluginsByPrefix) {
  struct Row {
    const char* name;
    ToolKind kind;
    ToolRunner runner;
  };
  // The prefix alone is enough, so "plugin_" is a plug-in tool with nothing after it, while
  // "plugin" lacks the underscore and "xplugin_a" does not start with it.
  const Row rows[] = {
      {"Read", ToolKind::file, ToolRunner::file_tools},
      {"Edit", ToolKind::file, ToolRunner::file_tools},
      {"Bash", ToolKind::shell, ToolRunner::shell},
      {"TodoWrite", ToolKind::checklist, ToolRunner::todo},
      {"MemoryWrite", ToolKind::memory, ToolRunner::memory_write},
      {"ScheduledTaskSetEnabled", ToolKind::scheduled, ToolRunner::scheduled},
      {"GenerateImages", ToolKind::remote, ToolRunner::authorize},
      {"WebFetch", ToolKind::remote, ToolRunner::none},
      {"plugin_", ToolKind::plugin, ToolRunner::desktop},
      {"plugin_notes_add", ToolKind::plugin, ToolRunner::desktop},
      {"mcp_files_list", ToolKind::plugin, ToolRunner::desktop},
      // Case and near misses name no tool.
      {"read", ToolKind::unknown, ToolRunner::none},
      {"Bash ", ToolKind::unknown, ToolRunner::none},
      {"plugin", ToolKind::unknown, ToolRunner::none},
      {"xplugin_a", ToolKind::unknown, ToolRunner::none},
      {"ScheduledTask", ToolKind::unknown, ToolRunner::none},
      {"", ToolKind::unknown, ToolRunner::none},
  };
  for (const Row& r : rows) {
    // A name outside the table still yields an entry, with kind unknown and runner none, so a
    // lookup needs no check before its fields are read.
    const ToolEntry& e = find_tool(r.name);
    EXPECT_EQ(e.kind, r.kind) << r.name;
    EXPECT_EQ(e.runner, r.runner) << r.name;
  }
}

TEST(ToolCatalog, OnlyWriteAndEditChangeFilesAndOnlyPluginsDeclareTheirRisk) {
  for (const char* name : {"Read", "Glob", "Grep", "Bash", "MemoryWrite", "TodoWrite", "plugin_a", "mcp_a"})
    EXPECT_FALSE(find_tool(name).writes_files) << name;
  EXPECT_TRUE(find_tool("Write").writes_files);
  EXPECT_TRUE(find_tool("Edit").writes_files);
  // The two prefixes share a kind and a runner; this flag is what tells them apart.
  EXPECT_TRUE(find_tool("plugin_a").declared_risk);
  EXPECT_FALSE(find_tool("mcp_a").declared_risk);
  EXPECT_TRUE(find_tool("Bash").registered);
  EXPECT_TRUE(find_tool("GenerateImages").registered);
  // Having an entry is not the same as being registered: Write is found and changes files, yet its
  // flag is false.
  EXPECT_FALSE(find_tool("Write").registered);
}

// The modules that serve several tools pick their work by the operation, so each name has its
// own and a name outside the table runs none of them.
TEST(ToolCatalog, EachFileAndScheduledToolNamesItsOwnOperation) {
  struct Row {
    const char* name;
    ToolOperation operation;
  };
  // A tool's name inside a prefixed one does not count, so "plugin_Write" gets none rather than
  // write. "ScheduledTask" begins six of the names and still matches none.
  const Row rows[] = {
      {"Read", ToolOperation::read},
      {"Glob", ToolOperation::glob},
      {"Grep", ToolOperation::grep},
      {"Write", ToolOperation::write},
      {"Edit", ToolOperation::edit},
      {"ScheduledTaskList", ToolOperation::task_list},
      {"ScheduledTaskCreate", ToolOperation::task_create},
      {"ScheduledTaskUpdate", ToolOperation::task_update},
      {"ScheduledTaskDelete", ToolOperation::task_delete},
      {"ScheduledTaskRun", ToolOperation::task_run},
      {"ScheduledTaskSetEnabled", ToolOperation::task_set_enabled},
      {"Bash", ToolOperation::none},
      {"TodoWrite", ToolOperation::none},
      {"MemoryWrite", ToolOperation::none},
      {"plugin_Write", ToolOperation::none},
      {"mcp_Edit", ToolOperation::none},
      {"write", ToolOperation::none},
      {"ScheduledTask", ToolOperation::none},
  };
  for (const Row& r : rows) EXPECT_EQ(find_tool(r.name).operation, r.operation) << r.name;
}

}  // namespace
}  // namespace host::tools
