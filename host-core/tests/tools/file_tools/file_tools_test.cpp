/*
 * Runs Read, Write and Edit through run_file_tool against a temporary workspace and checks three
 * things: the JSON of a success, the code and message of a refusal, and the bytes left on disk.
 * Calls go through run, which ok and fails wrap with the expected outcome. They share ctx_, so a
 * test that changes the workspace root, the outside permission or the filesystem changes later
 * calls in the same test. A tag returned by one call is often the input of the next, so the order
 * of calls within a test matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/fs/faulty_fs.hpp"
#include "support/temp_dir.hpp"
#include "tools/file_dispatch/file_dispatch.hpp"

namespace host::tools {
namespace {

using Json = nlohmann::json;
using test::read_all;
using test::write_all;

// GoogleTest builds a new fixture object for each test, so files, settings and recorded views do
// not carry over from one test to another.
class FileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may be reached through a symlink. Resolving it first lets expected
    // paths be compared with root_ as plain strings.
    root_ = std::filesystem::canonical(ws_.path()).string();
    ctx_.workspace_root = root_;
    // All calls of a test act as one session with one view state, which is how an Edit can rely on
    // what an earlier Read displayed.
    ctx_.view = hashline::ViewContext{"s1", std::make_shared<hashline::HashlineViewState>()};
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  // The tool is looked up even for names that do not exist, so an unknown name must come back from
  // this call as an ordinary refusal.
  ToolResult<Json> run(const std::string& tool, const Json& args) { return run_file_tool({&find_tool(tool), tool, ctx_, args}); }
  // A failure is recorded without ending the test, and the empty object returned in its place
  // makes later key lookups give null.
  Json ok(const std::string& tool, const Json& args) {
    auto r = run(tool, args);
    EXPECT_TRUE(r) << tool << " " << args.dump() << ": " << (r ? "" : r.error().code + " " + r.error().message);
    return r.value_or(Json::object());
  }
  // Returns the error's code and message. An unexpected success gives two empty strings, so the
  // caller's comparison fails as well and shows what was expected.
  std::pair<std::string, std::string> fails(const std::string& tool, const Json& args) {
    auto r = run(tool, args);
    EXPECT_FALSE(r) << tool << " " << args.dump() << " gave " << (r ? r->dump() : "");
    return r ? std::pair<std::string, std::string>{} : std::pair{r.error().code, r.error().message};
  }
  // Numbers start at 1 and the last line ends in a newline too: lines(2) is "line1\nline2\n", and
  // n = 0 gives an empty string.
  std::string lines(int n, const std::string& stem = "line") {
    std::string out;
    for (int i = 1; i <= n; ++i) out += stem + std::to_string(i) + "\n";
    return out;
  }

  // Declared first and so destroyed last: the folder stays until ctx_ and root_ are gone.
  test::TempDir ws_;
  std::string root_;
  FileToolContext ctx_;
};

// The path is the number 1, wrong in both loops. Without a workspace the call reports the
// workspace, so that check comes first; with one, a path that is not a string counts as missing.
TEST_F(FileTools, NoWorkspaceAndNoPath) {
  ctx_.workspace_root.reset();
  for (const char* tool : {"Read", "Write", "Edit"})
    EXPECT_EQ(fails(tool, {{"path", 1}}), (std::pair<std::string, std::string>{"WORKSPACE_REQUIRED", "No workspace is open"}));
  ctx_.workspace_root = root_;
  for (const char* tool : {"Read", "Write", "Edit"})
    EXPECT_EQ(fails(tool, {{"path", 1}}), (std::pair<std::string, std::string>{"INVALID_ARGUMENT", "path required"}));
  EXPECT_EQ(fails("Write", {{"path", "a"}}).second, "content required");
}

// Only the five exact names run; any other is refused before it touches a file, with arguments
// that an Edit would have applied.
TEST_F(FileTools, AnUnknownNameRunsNoTool) {
  write_all(at("a.txt"), "one\n");
  // Holds arguments for Edit and Write at once, so a name matched too loosely would show on disk:
  // "two" if Edit ran, "three" if Write did.
  const Json args{{"path", "a.txt"}, {"old_string", "one"}, {"new_string", "two"}, {"content", "three"}};
  // Lower case, a trailing space, prefixes and the empty string are included because names must
  // match exactly, with no trimming or case folding.
  for (const char* tool :
       {"Nope", "edit", "write", "MultiEdit", "Edit ", "", "mcp_Edit", "plugin_Write", "ScheduledTaskUpdate", "Bash"}) {
    EXPECT_EQ(fails(tool, args), (std::pair<std::string, std::string>{"TOOL_NOT_FOUND", std::string("unknown tool: ") + tool}))
        << tool;
    EXPECT_EQ(read_all(at("a.txt")), "one\n") << tool;
  }
  // The same arguments work under the exact name, which proves that the refusals above came from
  // the name. The extra content key does not disturb Edit.
  EXPECT_EQ(ok("Edit", args)["path"], "a.txt");
  EXPECT_EQ(read_all(at("a.txt")), "two\n");
}

TEST_F(FileTools, ReadWindowsAndNotices) {
  write_all(at("empty.txt"), "");
  Json e = ok("Read", {{"path", "empty.txt"}});
  // Content opens with a [path#tag] header line. An empty file has no rows after it, yet the
  // header's newline stays.
  EXPECT_EQ(e["content"], "[empty.txt#B855]\n");
  EXPECT_EQ(e["tag"], "B855");
  EXPECT_EQ(e["notice"], "end of file (0 lines total)");
  EXPECT_EQ(e["truncated"], false);
  EXPECT_EQ(e["totalLines"], 0);

  write_all(at("abc"), "abc");
  EXPECT_EQ(ok("Read", {{"path", "abc"}})["tag"], "15AD");

  write_all(at("three.txt"), "a\nb\nc\n");
  // offset counts from 0 while displayed rows count from 1. After row 1 the next offset is
  // therefore 1, which displays row 2.
  Json one = ok("Read", {{"path", "three.txt"}, {"limit", 1}});
  EXPECT_EQ(one["content"], "[three.txt#" + one["tag"].get<std::string>() + "]\n1:a");
  EXPECT_EQ(one["notice"], "3 lines total; next offset is 1");
  // Stopping at the requested limit is not truncation; the later tests show the flag set for cut
  // lines and for the size budget.
  EXPECT_EQ(one["truncated"], false);
  // The size is that of the whole file, three lines of two bytes, not of the single row displayed.
  EXPECT_EQ(one["fileBytes"], 6);
  // Offset 3 equals the line count, so no row is left. This is a successful, empty Read with a
  // notice, not an error.
  Json past = ok("Read", {{"path", "three.txt"}, {"offset", 3}});
  EXPECT_EQ(past["lineCount"], 0);
  EXPECT_EQ(past["notice"], "offset 3 is past the end of the file (3 lines total)");
  EXPECT_TRUE(ok("Read", {{"path", "three.txt"}, {"offset", 1}})["content"].get<std::string>().ends_with("]\n2:b\n3:c"));
}

TEST_F(FileTools, ReadLimitAndOffsetArguments) {
  // 4100 lines exceed both the default window and the largest one, so neither count below can come
  // from the file ending early.
  write_all(at("many.txt"), lines(4100));
  struct Case {
    Json limit;
    int shown;
  } cases[] = {{5000, 4000}, {0, 2000}, {-1, 2000}, {2.5, 2000}, {"10", 2000}, {nullptr, 2000}, {7, 7}};
  // A limit of 5000 is lowered to 4000. Zero, negative, fractional, string and null limits fall
  // back to 2000 instead of being refused, and 7 is used as given.
  for (const auto& c : cases)
    EXPECT_EQ(ok("Read", {{"path", "many.txt"}, {"limit", c.limit}})["lineCount"], c.shown) << c.limit.dump();
  // Unusable offsets start at the first line; "4" is not converted to a number.
  for (const Json& offset : {Json(-3), Json(1.5), Json("4")})
    EXPECT_EQ(ok("Read", {{"path", "many.txt"}, {"offset", offset}, {"limit", 1}})["offset"], 0) << offset.dump();
}

TEST_F(FileTools, ReadCutsLongLinesAndStopsAtTheBudget) {
  // The first line is 3616 characters over the limit of 16384 and the second is exactly on it, so
  // the notice must count one cut line, not two.
  write_all(at("long.txt"), std::string(20000, 'x') + "\n" + std::string(16384, 'y') + "\n");
  Json r = ok("Read", {{"path", "long.txt"}});
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["notice"], "end of file (2 lines total); 1 line(s) longer than 16384 characters were cut");
  const std::string content = r["content"];
  // Having "\n2:" directly after the 16384 characters pins the cut exactly: one character more or
  // less and the text is not found.
  EXPECT_NE(content.find("1:" + std::string(16384, 'x') + "\n2:"), std::string::npos);

  // Rows take a little over 1000 bytes each, so 300 of them far exceed 131072 bytes and the Read
  // stops near row 130, long before the default limit of 2000.
  write_all(at("wide.txt"), lines(300, std::string(1000, 'w')));
  Json b = ok("Read", {{"path", "wide.txt"}});
  EXPECT_LE(b["content"].get<std::string>().size(), 131072u);
  EXPECT_EQ(b["truncated"], true);
  // rfind with position 0 tests for a prefix. The offset that follows is left open because it
  // depends on how many rows fit.
  EXPECT_EQ(b["notice"].get<std::string>().rfind("stopped at the 128KB result budget; 300 lines total; next offset is ", 0),
            0u);
}

TEST_F(FileTools, ReadRefusesFoldersAndBinariesAndInlinesImages) {
  // The folder name holds a quote and a backslash to show both forms in the message: raw where the
  // path is named, escaped inside the suggested path="..." argument.
  std::filesystem::create_directories(at("sr\"c\\x"));
  EXPECT_EQ(fails("Read", {{"path", "sr\"c\\x"}}),
            (std::pair<std::string, std::string>{
                "READ_PATH_IS_DIRECTORY",
                "Read requires a file, but sr\"c\\x is a directory; use Glob with path=\"sr\\\"c\\\\x\" and "
                "pattern=\"**/*\" (activate Glob first if it is deferred)"}));

  // Eight signature bytes plus 4992 of filler make the 5000 bytes quoted in the message.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4992, 'p');
  // The upper-case extension must be recognised as well. The result carries an image and a text
  // but no tag, so it offers nothing for a tagged Edit.
  write_all(at("pic.PNG"), png);
  Json img = ok("Read", {{"path", "pic.PNG"}});
  EXPECT_EQ(img["images"][0]["mimeType"], "image/png");
  EXPECT_EQ(img["text"], "Image file pic.PNG (5000 bytes, image/png); the image is attached to this result.");
  EXPECT_FALSE(img.contains("tag"));
  // The same PNG bytes under a .jpg name are refused: the content has to fit the type that the
  // extension announces.
  write_all(at("pic.jpg"), png);
  EXPECT_EQ(fails("Read", {{"path", "pic.jpg"}}).second, "pic.jpg does not look like a valid image/jpeg image");

  // Here the extension alone decides, since the content is plain text. The message keeps the name
  // as given but lower-cases the extension.
  write_all(at("lib.DLL"), "text really");
  EXPECT_EQ(fails("Read", {{"path", "lib.DLL"}}),
            (std::pair<std::string, std::string>{"TOOL_BINARY_CONTENT", "lib.DLL is a binary file (.dll) and has no text to read"}));
  // Without an extension the content decides. The explicit length 5 keeps the NUL byte, at which
  // the literal would otherwise end.
  write_all(at("blob"), std::string("ab\0cd", 5));
  EXPECT_EQ(fails("Read", {{"path", "blob"}}).second, "blob looks like binary content and was not read as text");
}

TEST_F(FileTools, ImagesUpToTheLimitAreInlined) {
  // Six header bytes plus 9999994 of filler make exactly 10000000 bytes. That size is still
  // inlined, and the one extra byte in big.gif is refused.
  std::string gif = "GIF89a" + std::string(10000000 - 6, 'g');
  write_all(at("max.gif"), gif);
  EXPECT_EQ(ok("Read", {{"path", "max.gif"}})["images"][0]["mimeType"], "image/gif");
  write_all(at("big.gif"), gif + "g");
  EXPECT_EQ(fails("Read", {{"path", "big.gif"}}).second,
            "big.gif is 10000001 bytes; images above 10000000 bytes are not inlined");
}

TEST_F(FileTools, ReadDecodesEncodingsAndMissingFilesAreNamedAsGiven) {
  write_all(at("crlf.txt"), "a\r\nb\r\n");
  write_all(at("lf.txt"), "a\nb\n");
  // The literal is split because \xFE followed directly by "a" would be read as one longer hex
  // escape. The length is 10: two mark bytes and four characters of two bytes.
  write_all(at("u16.txt"), std::string("\xFF\xFE" "a\0\n\0b\0\n\0", 10));
  Json crlf = ok("Read", {{"path", "crlf.txt"}});
  // The tag is computed from decoded text with plain newlines, so CR LF, LF and UTF-16 files with
  // the same lines share one tag.
  EXPECT_EQ(crlf["tag"], ok("Read", {{"path", "lf.txt"}})["tag"]);
  EXPECT_EQ(ok("Read", {{"path", "u16.txt"}})["tag"], crlf["tag"]);
  EXPECT_EQ(fails("Read", {{"path", "./nope.txt"}}), (std::pair<std::string, std::string>{"FILE_NOT_FOUND", "File not found: ./nope.txt"}));
  // The file exists and is readable, so the refusal comes from its name.
  write_all(at("id_ecdsa"), "k");
  EXPECT_EQ(fails("Read", {{"path", "id_ecdsa"}}).first, "WORKSPACE_PATH_DENIED");
}

TEST_F(FileTools, WriteStripsPastedViewsAndCreatesFolders) {
  // The leading [old.txt#abcd] line marks the content as a pasted view: it is dropped, and so are
  // the number prefixes. "1:alpha" becomes "alpha" and "12:" an empty line, while "no colon" and
  // "x1:y" do not start with digits and a colon and stay.
  Json w = ok("Write", {{"path", "a/b/c.txt"}, {"content", "[old.txt#abcd]\n1:alpha\n12:\nno colon\nx1:y\n"}});
  EXPECT_EQ(read_all(at("a/b/c.txt")), "alpha\n\nno colon\nx1:y\n");
  // Bytes are counted after stripping: 6 + 1 + 9 + 5 = 21.
  EXPECT_EQ(w["bytes"], 21);
  EXPECT_EQ(w["root"], "workspace");
  EXPECT_EQ(w["header"], "[a/b/c.txt#" + w["tag"].get<std::string>() + "]");

  // Without a header line nothing is stripped, so real content that looks like a numbered row
  // survives.
  ok("Write", {{"path", "plain.txt"}, {"content", "1:alpha\n"}});
  EXPECT_EQ(read_all(at("plain.txt")), "1:alpha\n");
  // Write keeps CR LF on disk, although the tag ignores the difference.
  Json crlf = ok("Write", {{"path", "crlf.txt"}, {"content", "a\r\nb\r\n"}});
  EXPECT_EQ(read_all(at("crlf.txt")), "a\r\nb\r\n");
  EXPECT_EQ(crlf["tag"], ok("Write", {{"path", "lf.txt"}, {"content", "a\nb\n"}})["tag"]);
  Json empty = ok("Write", {{"path", "empty.txt"}, {"content", ""}});
  EXPECT_EQ(empty["bytes"], 0);
  EXPECT_EQ(empty["tag"], "B855");
}

TEST_F(FileTools, WriteRefusalsLeaveNothingBehind) {
  // The denied name sits in folders that do not exist yet. Their absence afterwards shows that the
  // refusal comes before any folder is created.
  EXPECT_EQ(fails("Write", {{"path", "deep/er/.env.local"}, {"content", "x"}}).first, "WORKSPACE_PATH_DENIED");
  EXPECT_FALSE(std::filesystem::exists(at("deep")));
  test::TempDir outside;
  EXPECT_EQ(fails("Write", {{"path", outside / "x.txt"}, {"content", "x"}}).first, "PATH_OUTSIDE_WORKSPACE");
  // The same path is accepted once outside writes are allowed. It is then reported as external and
  // by its full resolved path, as it has no workspace-relative form.
  ctx_.allow_outside = true;
  Json w = ok("Write", {{"path", outside / "x.txt"}, {"content", "x"}});
  EXPECT_EQ(w["root"], "external");
  EXPECT_EQ(w["path"], std::filesystem::canonical(outside.path()).string() + "/x.txt");
}

TEST_F(FileTools, WriteAndEditFailuresCarryTheSystemText) {
  // Each fault is armed just before the call it must hit. The message names the failed step, then
  // the system's text and error number.
  fs::FaultyFilesystem faulty;
  ctx_.fs = &faulty;
  // The path needs a new folder, otherwise Write would have no reason to call mkdir.
  faulty.fail(fs::Op::Mkdir, 1, EACCES);
  EXPECT_EQ(fails("Write", {{"path", "new/x.txt"}, {"content", "x"}}).second, "mkdir failed: Permission denied (os error 13)");
  faulty.fail(fs::Op::OpenWrite, 1, EIO);
  EXPECT_EQ(fails("Write", {{"path", "x.txt"}, {"content", "x"}}),
            (std::pair<std::string, std::string>{"TOOL_FAILED", "write failed: Input/output error (os error 5)"}));
  // A write that stores fewer bytes than asked is reported as a full disk and not taken for
  // success.
  faulty.short_write(1);
  EXPECT_EQ(fails("Write", {{"path", "x.txt"}, {"content", "xyz"}}).second,
            "write failed: No space left on device (os error 28)");
  // Write reads the file back once it is written, and a failure there fails the whole call. An
  // error from Write is therefore no proof that the file is unchanged.
  faulty.fail(fs::Op::Read, 1, EIO);
  EXPECT_EQ(fails("Write", {{"path", "x.txt"}, {"content", "x"}}).second, "read back failed: Input/output error (os error 5)");

  Json w = ok("Write", {{"path", "gone.txt"}, {"content", "a\n"}});
  faulty.fail(fs::Op::Unlink, 1, EBUSY);
  // The tag from Write is enough for REM without a Read. When unlink fails, the file must still be
  // there.
  EXPECT_EQ(fails("Edit", {{"path", "gone.txt"}, {"tag", w["tag"]}, {"ops", "REM"}}).second,
            "delete failed: Device or resource busy (os error 16)");
  EXPECT_TRUE(std::filesystem::exists(at("gone.txt")));
}

TEST_F(FileTools, DisplayPathsAndCharacterCuts) {
  auto& real = fs::real();
  // The root itself shows as an empty path, files below it lose the root prefix, and scratch files
  // keep their full path.
  EXPECT_EQ(display_tool_path(real, PathLocation::workspace, root_, root_), "");
  EXPECT_EQ(display_tool_path(real, PathLocation::workspace, root_, root_ + "/src/a.rs"), "src/a.rs");
  EXPECT_EQ(display_tool_path(real, PathLocation::scratch, root_, "/tmp/s/a.rs"), "/tmp/s/a.rs");
  // Limits count characters, not bytes: this text has 5 characters in 6 bytes and is returned
  // whole. The next case stops after 2 characters without splitting the two-byte one.
  EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 5), (std::pair<std::string, bool>{"h\xC3\xA9llo", false}));
  EXPECT_EQ(truncate_chars("ab\xC3\xA9", 2), (std::pair<std::string, bool>{"ab", true}));
  // Lower-casing covers non-ASCII letters too. A name whose one dot comes first, as in .bashrc,
  // has no extension.
  EXPECT_EQ(lowercase_extension("/x/IMG.\xC3\x89PNG"), "\xC3\xA9png");
  EXPECT_EQ(lowercase_extension("/x/.bashrc"), std::nullopt);
}

TEST_F(FileTools, LegacyReplacementBecomesOneLineOperation) {
  struct Case {
    std::string text, old_s, new_s;
    std::optional<std::string> ops;
  } cases[] = {
      {"alpha\nbeta\ndelta\n", "beta", "gamma", "PUT 2.=2:\n+gamma\n"},
      {"alpha\nbeta\ndelta\n", "beta\n", "", "CUT 2.=2\n"},
      {"alpha\nbeta\ndelta\n", "alpha", "alpha\nomega", "PUT >1:\n+omega\n"},
      {"", "", "x\ny", "PUT <1:\n+x\n+y\n"},
      {"alpha\n", "alpha\n", "alpha", std::nullopt},  // only the final newline differs
      {"alpha\n", "alpha", "alpha", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(legacy_edit_to_ops(c.text, c.text.find(c.old_s), c.old_s.size(), c.new_s), c.ops) << c.text << "|" << c.old_s;
}

TEST_F(FileTools, EditFormsAndLegacyMatches) {
  write_all(at("f.txt"), "alpha\nbeta\nalpha\n");
  // The call has no edit arguments at all, yet the missing file is what gets reported, so
  // existence is checked first.
  EXPECT_EQ(fails("Edit", {{"path", "missing.txt"}}).first, "FILE_NOT_FOUND");
  // The tag 1234 is a number, not a string, and counts as not given.
  EXPECT_EQ(fails("Edit", {{"path", "f.txt"}, {"ops", "REM"}, {"tag", 1234}}).first, "EDIT_TAG_REQUIRED");
  // A tag selects the form with ops, even when old_string and new_string are present too.
  EXPECT_EQ(fails("Edit", {{"path", "f.txt"}, {"tag", "ABCD"}, {"old_string", "a"}, {"new_string", "b"}}).second,
            "ops required");
  EXPECT_EQ(fails("Edit", {{"path", "f.txt"}, {"old_string", "alpha"}, {"new_string", "x"}}).second,
            "old_string must match exactly once; found 2 matches in f.txt");
  // An empty string matches before every byte and at the end: the file has 6 + 5 + 6 = 17 bytes,
  // which gives 18 matches.
  EXPECT_EQ(fails("Edit", {{"path", "f.txt"}, {"old_string", ""}, {"new_string", "x"}}).second,
            "old_string must match exactly once; found 18 matches in f.txt");
  EXPECT_EQ(fails("Edit", {{"path", "f.txt"}, {"old_string", "zeta"}, {"new_string", "x"}}).second,
            "old_string not found in f.txt; re-read the file to verify the content");
  Json e = ok("Edit", {{"path", "f.txt"}, {"old_string", "beta"}, {"new_string", "gamma"}});
  EXPECT_EQ(read_all(at("f.txt")), "alpha\ngamma\nalpha\n");
  // The returned tag serves the next edit without a Read.
  ok("Edit", {{"path", "f.txt"}, {"tag", e["tag"]}, {"ops", "CUT 3.=3"}});
  EXPECT_EQ(read_all(at("f.txt")), "alpha\ngamma\n");
}

// A second name of a denied file hides nothing: whatever the name, a regular file with
// other names is neither shown nor changed, and the refusal says why.
TEST_F(FileTools, AFileWithOtherNamesIsNeitherReadNorChanged) {
  write_all(at(".env"), "TOKEN=hunter2\n");
  write_all(at("ID_RSA"), "PRIVATE KEY\n");
  ASSERT_EQ(::link(at(".env").c_str(), at("notes.txt").c_str()), 0);
  ASSERT_EQ(::link(at("ID_RSA").c_str(), at("sub.md").c_str()), 0);
  // The symlink is followed to notes.txt, whose file has two hard links, so the extra step does
  // not get round the check.
  std::filesystem::create_symlink(at("notes.txt"), at("via_link.txt"));
  write_all(at("plain.txt"), "one\n");
  // Builds the expected refusal for the path as the caller gave it. The link count is 2 in each
  // case because both files were given one extra name.
  auto refusal = [](const std::string& path) {
    return std::pair<std::string, std::string>{
        "WORKSPACE_PATH_DENIED", path + " is blocked by the workspace security denylist (the file has 2 hard links, "
                                        "and its other names, which could be a private key or .env file, cannot be "
                                        "checked)"};
  };
  // The move below needs a valid tag for its source; without it the call could fail before the
  // destination is examined.
  const std::string tag = ok("Read", {{"path", "plain.txt"}})["tag"];
  struct Case {
    const char* tool;
    Json args;
    std::string refused_path;
  } cases[] = {
      {"Read", {{"path", "notes.txt"}}, "notes.txt"},
      {"Read", {{"path", "via_link.txt"}}, "via_link.txt"},
      {"Edit", {{"path", "notes.txt"}, {"old_string", "hunter2"}, {"new_string", "x"}}, "notes.txt"},
      {"Edit", {{"path", "sub.md"}, {"tag", "ABCD"}, {"ops", "REM"}}, "sub.md"},
      {"Write", {{"path", "sub.md"}, {"content", "gone\n"}}, "sub.md"},
      // A move onto a file with other names would replace it through them.
      {"Edit", {{"path", "plain.txt"}, {"tag", tag}, {"ops", "MV notes.txt"}}, "notes.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(c.tool, c.args), refusal(c.refused_path)) << c.args.dump();
  // Read through the original names: neither the refused edits, the Write nor the move changed
  // anything.
  EXPECT_EQ(read_all(at(".env")), "TOKEN=hunter2\n");
  EXPECT_EQ(read_all(at("ID_RSA")), "PRIVATE KEY\n");
  EXPECT_EQ(read_all(at("plain.txt")), "one\n");

  // The names are what counts, not the file's past: with one name left it is a file like any other.
  ASSERT_EQ(::unlink(at(".env").c_str()), 0);
  Json read = ok("Read", {{"path", "notes.txt"}});
  EXPECT_EQ(read["content"], "[notes.txt#" + read["tag"].get<std::string>() + "]\n1:TOKEN=hunter2");
}

// Edit holds a file several times over: binary content is refused from its first bytes and
// a file above the bound before it is read, each leaving the file as it was.
TEST_F(FileTools, EditRefusesBinaryAndOversizedFiles) {
  const std::string filler = std::string(99, 'x') + "\n";
  std::string at_bound = "alpha\n";
  while (at_bound.size() + filler.size() <= kEditMaxBytes) at_bound += filler;
  // Fills the rest to reach the bound exactly. With 16777216 bytes the loop stops at 16777206, so
  // 9 characters and a newline are added. The gap must be at least 1, because the unsigned
  // subtraction would wrap around at 0.
  at_bound += std::string(kEditMaxBytes - at_bound.size() - 1, 'y') + "\n";
  ASSERT_EQ(at_bound.size(), kEditMaxBytes);
  write_all(at("bound.txt"), at_bound);
  // Both words have five letters, so the file is at the bound before and after the edit; the bound
  // itself is allowed.
  ok("Edit", {{"path", "bound.txt"}, {"old_string", "alpha"}, {"new_string", "omega"}});
  EXPECT_EQ(read_all(at("bound.txt")).substr(0, 6), "omega\n");

  write_all(at("over.txt"), "alpha\n");
  // Extends the file by a hole without writing the data. The hole reads as NUL bytes, so the size
  // message also shows that the size is checked before the content.
  ASSERT_EQ(::truncate(at("over.txt").c_str(), kEditMaxBytes + 1), 0);
  EXPECT_EQ(fails("Edit", {{"path", "over.txt"}, {"old_string", "alpha"}, {"new_string", "omega"}}),
            (std::pair<std::string, std::string>{"TOOL_FAILED",
                                                 "over.txt is 16777217 bytes; files above 16777216 bytes are not edited"}));
  EXPECT_EQ(read_all(at("over.txt")).substr(0, 6), "alpha\n");

  struct Case {
    const char* name;
    // A std::string with its own length, because NUL bytes are part of the content.
    std::string bytes;
  } binaries[] = {
      {"nul.txt", std::string("alpha\n\0\n", 8)},
      {"controls.txt", "alpha\n" + std::string(10, '\x01')},
      // UTF-16 is judged on every unit: a NUL character far past the first bytes.
      {"wide.txt", std::string("\xFF\xFE" "a\0\n\0", 6) + std::string(10000, 'b') + std::string("\0\0", 2)},
  };
  for (const auto& c : binaries) {
    write_all(at(c.name), c.bytes);
    EXPECT_EQ(fails("Edit", {{"path", c.name}, {"old_string", "alpha"}, {"new_string", "omega"}}),
              (std::pair<std::string, std::string>{"TOOL_BINARY_CONTENT",
                                                   std::string(c.name) + " looks like binary content and was not read as text"}))
        << c.name;
    EXPECT_EQ(read_all(at(c.name)), c.bytes) << c.name;
  }
}

TEST_F(FileTools, EditKeepsEncodingAndLineEndings) {
  // The file is written back with a single kind of line ending, so an edit can change endings on
  // lines it does not name: in the fourth case the LF after "c" becomes CR LF.
  struct Case {
    std::string before, after;
  } cases[] = {
      {"a\r\nb\r\n", "a\r\nB\r\n"},
      {std::string("\xFF\xFE" "a\0\n\0b\0\n\0", 10), std::string("\xFF\xFE" "a\0\n\0B\0\n\0", 10)},
      {"\xEF\xBB\xBF" "a\nb\n", "\xEF\xBB\xBF" "a\nB\n"},
      {"a\r\nb\r\nc\n", "a\r\nB\r\nc\r\n"},  // CRLF is the majority
      {"a\r\nb\nc", "a\nB\nc"},              // a tie writes LF
  };
  // Gives each case a file of its own, so no case builds on the bytes or views of another.
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "enc" + std::to_string(i++);
    write_all(at(name), c.before);
    ok("Edit", {{"path", name}, {"old_string", "b"}, {"new_string", "B"}});
    EXPECT_EQ(read_all(at(name)), c.after) << name;
  }
  write_all(at("bad.txt"), "a\xFF\nb\n");
  EXPECT_EQ(fails("Edit", {{"path", "bad.txt"}, {"old_string", "b"}, {"new_string", "B"}}).first, "EDIT_UNDECODABLE_TEXT");
  EXPECT_EQ(read_all(at("bad.txt")), "a\xFF\nb\n");
}

TEST_F(FileTools, EditRemovesAndMovesFiles) {
  Json w = ok("Write", {{"path", "src/a.txt"}, {"content", "one\n"}});
  // The destination is compared after resolving, so spelling the same file with "./" is caught.
  EXPECT_EQ(fails("Edit", {{"path", "src/a.txt"}, {"tag", w["tag"]}, {"ops", "MV ./src/a.txt"}}).second,
            "MV destination resolves to the source file; choose a different destination");
  // The destination passes the same name check as any other path. Neither refusal changes the
  // source, which is why its tag still works below.
  EXPECT_EQ(fails("Edit", {{"path", "src/a.txt"}, {"tag", w["tag"]}, {"ops", "MV keys/server.pem"}}).first,
            "WORKSPACE_PATH_DENIED");
  // A move replaces a file that already exists at the destination.
  write_all(at("taken.txt"), "old");
  Json mv = ok("Edit", {{"path", "src/a.txt"}, {"tag", w["tag"]}, {"ops", "MV taken.txt"}});
  EXPECT_EQ(mv["path"], "taken.txt");
  EXPECT_EQ(mv["movedFrom"], "src/a.txt");
  EXPECT_EQ(read_all(at("taken.txt")), "one\n");
  EXPECT_EQ(fails("Read", {{"path", "src/a.txt"}}).first, "FILE_NOT_FOUND");

  // The tag returned by the move is valid for the new path, so the file can be edited there
  // without a Read.
  Json rem = ok("Edit", {{"path", "taken.txt"}, {"tag", mv["tag"]}, {"ops", "REM"}});
  EXPECT_EQ(rem["deleted"], true);
  EXPECT_FALSE(rem.contains("tag"));
  EXPECT_FALSE(std::filesystem::exists(at("taken.txt")));
  // With the file gone, its absence is reported before the old tag is looked at.
  EXPECT_EQ(fails("Edit", {{"path", "taken.txt"}, {"tag", mv["tag"]}, {"ops", "REM"}}).first, "FILE_NOT_FOUND");
}

TEST_F(FileTools, EditAnchorsOnlyOnLinesTheSessionSaw) {
  write_all(at("seen.txt"), "a\nb\nc\n");
  Json r = ok("Read", {{"path", "seen.txt"}, {"limit", 1}});
  EXPECT_EQ(fails("Edit", {{"path", "seen.txt"}, {"tag", r["tag"]}, {"ops", "PUT 3.=3:\n+C"}}).first, "EDIT_LINES_UNSEEN");
  ok("Edit", {{"path", "seen.txt"}, {"tag", r["tag"]}, {"ops", "PUT 1.=1:\n+A"}});
  EXPECT_EQ(read_all(at("seen.txt")), "A\nb\nc\n");
}

}  // namespace
}  // namespace host::tools
