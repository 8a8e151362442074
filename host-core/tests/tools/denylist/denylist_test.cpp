/*
 * Pins which file names and paths are denied to tools, the error that says so, and which folder
 * and file names are ignored by default. Denied names are matched with case folded, while the git
 * store and the ignored names are matched exactly. Path verdicts are checked twice, through the
 * plain function and through DeniedPaths objects that are reused across many paths.
 */
#include <gtest/gtest.h>

#include "tools/denylist/denylist.hpp"

namespace host::tools {
namespace {

// The template endings win over the .env. prefix: ".env.local" is denied but ".env.local.example"
// is not. Suffix rules need something in front, so "a_sk" is denied and "_sk" is not.
TEST(DeniedFileName, KeysEnvFilesAndCredentialBundles) {
  struct Case {
    const char* name;
    bool denied;
  } cases[] = {
      // exact names, case folded
      {".env", true}, {".ENV", true}, {"id_rsa", true}, {"ID_RSA", true}, {"id_ed25519", true},
      {"Credentials.JSON", true}, {"id_dsa", true}, {"id_ecdsa", true},
      // .env. variants, unless a template
      {".env.local", true}, {".env.", true}, {".env.x", true}, {".env.production", true},
      {".env.example", false}, {".env.sample", false}, {".env.template", false}, {".env.local.example", false},
      {".ENV.Example", false},
      // extensions need a character before the dot
      {"server.PEM", true}, {"a.pem", true}, {"x.key", true}, {"cert.p12", true}, {"cert.pfx", true},
      {".pem", false}, {".key", false}, {".p12", false},
      // security-key private keys
      {"id_ed25519_sk", true}, {"id_ecdsa_SK", true}, {"a_sk", true}, {"_sk", false},
      // look-alikes
      {"id_rsa.pub", false}, {"id_ed25519_sk.pub", false}, {".envrc", false}, {".environment", false},
      {"env", false}, {"", false}, {"key", false}, {"pem", false}, {"notes.txt", false}, {"keys", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_denied_file_name(c.name), c.denied) << c.name;
}

TEST(DeniedPath, LastComponentOrGitObjectStore) {
  // The name rule looks at the last component, ignoring a trailing slash, so "/w/.env/" is denied
  // but "/w/.env/readme.md" is not. The store rule covers everything below .git/objects and sees
  // through a "." between the two. A byte that is not valid UTF-8 is part of its name: "\xff.env"
  // is not ".env", but a folder called "\xff" does not hide the .env inside it.
  struct Case {
    const char* path;
    bool denied;
  } cases[] = {
      {"/w/.env", true},
      {"/w/sub/ID_RSA", true},
      {"/w/.env/", true},
      {".env.local", true},
      {"/w/.env/readme.md", false},  // a folder named .env is not denied
      {"/w/.git/objects", true},
      {"/w/.git/objects/ab/cdef", true},
      {"/w/.git/./objects/pack", true},
      {"/w/.GIT/objects/ab", false},  // the store names are exact
      {"/w/.git/Objects/ab", false},
      {"/w/.git/config", false},
      {"/w/src/objects/a", false},
      {"/w/src/main.rs", false},
      {"/w/\xff.env", false},
      {"/w/\xff/.env", true},
      {"", false},
      {"/", false},
      {"/w/.git/HEAD", false},  // then three more in the one folder
      {"/w/.git/objects", true},
      {"/w/.git/config", false},
      {"/w/.git/credentials.json", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_denied_path(c.path), c.denied) << c.path;
  // The same verdicts with the folder's part taken once per folder, in either order.
  DeniedPaths forward, backward;
  // One object sees all the paths, so a verdict for one file must not carry over to its neighbour:
  // in /w/.git, config is allowed while objects and credentials.json are denied.
  for (const auto& c : cases) EXPECT_EQ(forward.denied(c.path), c.denied) << c.path;
  // Walking backwards makes a different file the first one met in each shared folder.
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) EXPECT_EQ(backward.denied(c->path), c->denied) << c->path;
}

TEST(DeniedPath, ErrorQuotesThePathAsGiven) {
  // The leading "./" must survive into the message, so the path is not normalised first.
  auto e = workspace_path_denied_error("./sub/.env");
  EXPECT_EQ(e.code, "WORKSPACE_PATH_DENIED");
  EXPECT_EQ(e.message,
            "./sub/.env is blocked by the workspace security denylist (private keys, .env files, and credential "
            "bundles are never exposed to tools)");
}

TEST(DefaultIgnored, FifteenFolderNamesComparedExactly) {
  for (const char* name : {"node_modules", "dist", "build", ".target", "target", ".venv", "venv", "__pycache__",
                           ".pytest_cache", ".mypy_cache", "coverage", ".turbo", ".next", ".cache", ".git"}) {
    EXPECT_TRUE(is_default_ignored_name(name)) << name;
  }
  // "objects" is denied only under .git and is not an ignored name by itself.
  for (const char* name : {"Node_Modules", "BUILD", ".Git", "src", "objects", "node_modules2", ""}) {
    EXPECT_FALSE(is_default_ignored_name(name)) << name;
  }
}

TEST(DefaultIgnored, LitterAndLogFiles) {
  // As with the key extensions, ".log" alone does not match and "a.log" does, but here case
  // counts, so "app.LOG" is kept.
  struct Case {
    const char* name;
    bool ignored;
  } cases[] = {{".DS_Store", true}, {".ds_store", false}, {"app.log", true}, {"a.log", true},
               {".log", false},     {"app.LOG", false},   {"log", false},     {"app.logs", false}};
  for (const auto& c : cases) EXPECT_EQ(is_default_ignored_file_name(c.name), c.ignored) << c.name;
}

}  // namespace
}  // namespace host::tools
