/*
 * Assembles the JSON descriptions of the built-in tools, one builder function per tool, from a few
 * helpers that make the schema pieces. Each builder writes its text, shapes the properties that
 * need bounds or enums, and hands everything to a common wrapper. Limits are formatted into the
 * text from the constants of the tools, except in the checklist tool, whose numbers are literals.
 * The risk words are written by hand and agree with the tool table's entries; no code ties the two
 * together, so a change of risk has to be made in both places.
 */
#include "tools/definitions/definitions.hpp"

#include <string>

#include "tools/file_tools/file_tools.hpp"
#include "tools/search/args.hpp"
#include "tools/search/grep_results.hpp"
#include "tools/shell/run.hpp"

namespace host::tools {
namespace {

using nlohmann::json;

std::string num(std::uint64_t n) { return std::to_string(n); }
// Whole kilobytes, rounded down: 51200 gives `50KB`, 1536 gives `1KB` and anything under 1024
// gives `0KB`. A limit that is not a multiple of 1024 is therefore told smaller than it is.
std::string kb(std::uint64_t bytes) { return std::to_string(bytes / 1024) + "KB"; }

// The JSON type keeps object keys sorted, so the order in which members are written here does not
// show in the output.
json definition(const char* name, std::string description, const char* risk, json parameters) {
  return json{{"name", name}, {"description", std::move(description)}, {"risk", risk}, {"parameters", std::move(parameters)}};
}

// `required` arrives as a braced list of strings, which the JSON library turns into an array;
// `properties` arrives as a list of name and value pairs, which it turns into an object. Even two
// names, as in {"path", "content"}, stay an array, since an object needs each element to be a pair
// itself. Extra arguments are not forbidden here; a tool that wants that adds
// `additionalProperties` to the result.
json object_schema(json properties, json required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

json typed(const char* type) { return json{{"type", type}}; }
json typed(const char* type, std::string description) {
  return json{{"type", type}, {"description", std::move(description)}};
}

json read_tool() {
  std::string text =
      "Read a window of an existing regular text file inside the workspace or the session scratch directory. Read "
      "never accepts a directory; activate and use Glob when a directory must be listed or the file name is "
      "uncertain. Returns at most " + num(kReadDefaultLimit) + " lines (" + kb(kReadContentBudget) +
      ") starting at `offset`; lines longer than " + num(kReadMaxLineChars) +
      " characters are cut. `content` is line-numbered (`N:`) under a `[path#TAG]` header; `tag` is the whole-file "
      "4-hex Edit anchor. `totalLines` is always reported so you know the file scale upfront. `truncated` is true "
      "only when this window was cut short (budget or a clipped line), not merely because the file continues. For "
      "files beyond the default window, Grep to locate the target, then Read the range with offset/limit. Prefer "
      "this over `cat`/`sed`/`head` in Bash.";
  // The upper bound is told in the description only. The schema carries no `maximum`, so a larger
  // number still passes a schema check and is left to the tool.
  json limit = typed("integer", "Lines to read (default " + num(kReadDefaultLimit) + ", max " + num(kReadMaxLimit) + ")");
  limit["minimum"] = 1;
  json offset = typed("integer", "0-based line to start at (default 0)");
  offset["minimum"] = 0;
  json props{{"path", typed("string", "Existing regular file only, never a directory; workspace-relative or absolute "
                                      "inside the scratch directory")},
             {"offset", offset},
             {"limit", limit}};
  // Only the path is required; leaving out offset and limit gives the default window from the
  // first line.
  return definition("Read", text, "low", object_schema(props, {"path"}));
}

json glob_tool() {
  std::string text = "List files by glob pattern, newest first. Returns at most `limit` entries (default " +
                     num(kGlobDefaultLimit) + ", max " + num(kGlobMaxLimit) +
                     "). The pattern matches either the path relative to the search root or the bare file name, so "
                     "both `src/**/*.ts` and `*.ts` work. Prefer this over `find`/`ls` in Bash.";
  // The default and the maximum appear both here and in the tool's text; both take them from the
  // same constants, so they cannot drift apart.
  json limit = typed("integer", "Max entries (default " + num(kGlobDefaultLimit) + ", max " + num(kGlobMaxLimit) + ")");
  limit["minimum"] = 1;
  json props{{"pattern", typed("string", "Glob pattern, e.g. `**/*.rs`")},
             {"path", typed("string", "Directory to search in; defaults to the workspace root. Pass it explicitly to "
                                      "search inside a git-ignored tree such as node_modules or dist")},
             {"limit", limit}};
  return definition("Glob", text, "low", object_schema(props, {"pattern"}));
}

json grep_tool() {
  std::string text =
      "Search file contents by regex, results ordered by file modification time (newest first). Uses the system's "
      "`rg` when installed, otherwise an in-process searcher; the result shape is the same. `path` may name one file "
      "or a directory tree. Returns at most `headLimit` matches (default " + num(kGrepDefaultHeadLimit) +
      ", hard budget " + kb(kGrepResultBudget) + ") and cuts matching lines at " + num(kGrepLineChars) +
      " characters. Scope with `path` and `include` rather than filtering shell `grep`/`rg` output; use "
      "`outputMode: \"filesWithMatches\"` or `\"count\"` when you only need the file list or tallies.";
  // Optional, with the default named in the description alone: the schema has no `default` member
  // for a client to fill in.
  json mode = typed("string", "content (default): matching lines; filesWithMatches: matching file paths; count: "
                              "per-file match counts");
  mode["enum"] = {"content", "filesWithMatches", "count"};
  // The same number bounds different things: with 20, content mode stops at 20 matching lines,
  // while filesWithMatches stops at 20 files however many lines match in them.
  json head = typed("integer", "Max matches (content) or files (other modes); default " + num(kGrepDefaultHeadLimit));
  head["minimum"] = 1;
  json props{{"pattern", typed("string", "PCRE2-regex pattern matched per line")},
             {"path", typed("string", "File or directory to search; defaults to the workspace root. Pass it explicitly "
                                      "to search inside a git-ignored tree such as node_modules or dist")},
             {"include", typed("string", "Glob filter on file path or name, e.g. `*.{ts,tsx}`")},
             {"outputMode", mode},
             {"headLimit", head},
             {"caseInsensitive", typed("boolean")}};
  return definition("Grep", text, "low", object_schema(props, {"pattern"}));
}

// The 50 in the text and the 50 in `maxItems` are separate literals, as is the 500 in the text; a
// change of the limit has to touch each of them.
json todo_write_tool() {
  const std::string text =
      "Replace the current session's task checklist in display order, so the user can follow multi-step work. Send "
      "`{ todos: [...] }`; every call replaces the whole list (at most 50 items) and an empty array clears it. At "
      "most one item may be `in_progress` \u2014 later ones become `pending`; content is trimmed, must be non-empty, "
      "and is truncated at 500 characters. The owner session and turn come from the transport, so any other "
      "argument is rejected.";
  json content = typed("string");
  // Catches only the empty string. A content of one space passes the schema, though the text
  // promises trimming and a non-empty result, so that rule cannot rest on the schema.
  content["minLength"] = 1;
  json status = typed("string");
  status["enum"] = {"pending", "in_progress", "completed", "cancelled"};
  json priority = typed("string", "Defaults to medium");
  priority["enum"] = {"high", "medium", "low"};
  // Priority is left out of the required names, which is what makes its described default of
  // medium reachable.
  json item = object_schema({{"content", content}, {"status", status}, {"priority", priority}}, {"content", "status"});
  json todos = typed("array", "The full checklist in display order");
  todos["maxItems"] = 50;
  todos["items"] = std::move(item);
  json params = object_schema({{"todos", todos}}, {"todos"});
  params["additionalProperties"] = false;
  return definition("TodoWrite", text, "low", std::move(params));
}

// Neither property has a description, so the tool's text is all the model learns of them; a new
// rule for path or content belongs there.
json write_tool() {
  return definition("Write",
                    "Create or overwrite a file inside the workspace or the session scratch directory. Strips a pasted "
                    "`[path#TAG]` header and `N:` line prefixes. Returns the post-write `tag` so a following Edit "
                    "needs no extra Read.",
                    "high", object_schema({{"path", typed("string")}, {"content", typed("string")}}, {"path", "content"}));
}

json edit_tool() {
  const std::string text =
      "Replace, insert, or delete lines in an existing file. Names positions and supplies new content only \u2014 "
      "never old_string. Required args: path, tag (4 hex from the latest Read/Grep/Write/Edit), ops. Ops: `PUT N.=M:` "
      "replace inclusive lines N\u2013M (body rows required); `PUT <N:` insert before N; `PUT >N:` insert after N; "
      "`PUT >$:` append; `CUT N.=M` delete; `REM` delete the file; `MV DEST` rename after other ops. Body rows are "
      "`+` plus the final line text; a bare `+` is an empty line. Every PUT with body rows must include the trailing "
      "colon, for example `PUT 48.=48:` followed by a `+replacement` row; `PUT 48.=48` followed by `+` rows is "
      "invalid. A colonless PUT is only for a register paste such as `PUT <1 @name`. No `-old` or context rows. "
      "Ranges name only the lines being changed \u2014 a pure insert uses a gap locator, not a widened PUT that "
      "restates survivors. All line numbers refer to the tagged snapshot and are 1-indexed. Re-ground on the tag "
      "returned by every successful write. After one failed Edit, classify the error: Read the live file for a stale "
      "tag or unseen lines (or retry unchanged on a complete EDIT_LINES_UNSEEN reveal), but correct syntax or range "
      "errors directly; do not guess.";
  // `ops` is one string, not an array: headers and body rows are separated by newlines inside it.
  // The schema can check no more than its type, so the grammar is taught entirely by the text
  // above.
  json props{{"path", typed("string")},
             {"tag", typed("string", "4 uppercase hex from the latest Read, Grep, Write, or Edit for this path")},
             {"ops", typed("string", "One or more operation headers with + body rows, newline separated")}};
  return definition("Edit", text, "high", object_schema(props, {"path", "tag", "ops"}));
}

json bash_tool() {
  // One constant bounds both streams, but opposite ends survive: the start of stdout and the end
  // of stderr.
  std::string text = "Run a non-interactive shell command in the workspace. stdout keeps its first " +
                     kb(shell::kResultMaxBytes) + ", stderr its last " + kb(shell::kResultMaxBytes) +
                     ", and anything over budget is spilled to a file named in the truncation marker. Use "
                     "Read/Glob/Grep for reading and searching instead of shell equivalents; when a shell search is "
                     "genuinely needed prefer `rg` and exclude build output.";
  return definition("Bash", text, "high", object_schema({{"command", typed("string")}}, {"command"}));
}

}  // namespace

// The order of this list is the order promised in the header; a new tool needs its builder added
// here and its entry in the tool table.
json build_tool_definitions() {
  return json::array({read_tool(), glob_tool(), grep_tool(), todo_write_tool(), write_tool(), edit_tool(), bash_tool()});
}

}  // namespace host::tools
