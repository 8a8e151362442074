// Grep's two back ends against plain rg with the same pattern over the same tree, in paired
// rounds: /usr/include, a tree of the machine's own real text (headers, man pages, package
// docs: some 30,000 files, larger than the in-process walk's cap) and ~200 MB of generated text
// shaped like source files, for a literal, a case-insensitive word, an alternation and a
// pattern without a literal to look for, each with many matches and with few. Content mode,
// the default headLimit. The real-text tree is built once and kept (YORL_BENCH_REAL_TEXT, else
// /tmp/yorl-grep-real-text).
// YORL_BENCH_TREE=<folder> measures that tree instead of both; YORL_BENCH_ONLY=<text> runs only
// the cases whose name holds that text.
#include <fcntl.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "paired.hpp"
#include "support/temp_dir.hpp"
#include "tools/ripgrep/ripgrep.hpp"
#include "tools/search/in_process.hpp"
#include "tools/search/tree.hpp"

extern char** environ;

namespace {

using namespace host;

struct PatternClass {
  const char* name;
  const char* pattern;
  bool caseless;
};

// rg as a user runs it in a terminal pipe: every match printed, the output drained.
void plain_rg(const std::string& program, const std::string& root, const PatternClass& pc) {
  std::vector<std::string> args = {program};
  if (pc.caseless) args.emplace_back("-i");
  args.insert(args.end(), {"-e", pc.pattern, "--", root});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  static char buf[65536];
  while (rc == 0 && ::read(fds[0], buf, sizeof buf) > 0) {
  }
  ::close(fds[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
}

// Source-like lines from a fixed vocabulary, a few rare words planted, times spread over a year.
void generate(const std::string& root, std::size_t total_bytes) {
  static const char* words[] = {"value", "Value",  "result", "index", "count",  "buffer", "length", "offset",
                                "node",  "parent", "child",  "state", "config", "handle", "error",  "status"};
  static const char* heads[] = {"    int ", "    return ", "    if (", "struct ", "class ", "    char* ",
                                "    // ", "    for (", "enum ", "    void ", "    const auto ", "    while ("};
  std::mt19937 rng(7);
  std::size_t written = 0;
  for (int file = 0; written < total_bytes; ++file) {
    std::string text;
    const std::size_t size = 4000 + rng() % 16000;
    while (text.size() < size) {
      text += heads[rng() % std::size(heads)];
      const int n = 1 + static_cast<int>(rng() % 5);
      for (int w = 0; w < n; ++w) {
        text += words[rng() % std::size(words)];
        text += '_';
        text += std::to_string(rng() % 100);
        text += w + 1 < n ? (rng() % 2 ? " + " : ", ") : "";
      }
      text += rng() % 3 ? ");\n" : " {\n";
    }
    if (file % 997 == 0) text += "    // needle_7731 quux FIXME: rare\n";
    if (file % 1999 == 0) text += "    int abcdefghijklmnopqrstu7 = 0;\n";
    const std::string dir = root + "/mod" + std::to_string(file / 100);
    host::test::put_file(dir + "/src" + std::to_string(file) + ".cc", text,
                         1'700'000'000 + static_cast<long>(rng() % 31'536'000));
    written += text.size();
  }
}

// A search of the whole tree for the class's pattern, paths shown as they are.
tools::GrepSearchParams search_params(const std::string& root, const PatternClass& pc) {
  tools::GrepSearchParams params;
  params.pattern = pc.pattern;
  params.case_insensitive = pc.caseless;
  params.root = root;
  params.ignore_root = root;
  params.reachable_roots = {root};
  params.display_path = [](const std::string& p) { return p; };
  return params;
}

void measure_tree(const std::string& label, const std::string& root, const std::string& program,
                  const std::vector<PatternClass>& classes) {
  for (const auto& pc : classes) {
    const tools::GrepSearchParams params = search_params(root, pc);
    auto pattern = *tools::GrepPattern::compile(params.pattern, pc.caseless);
    auto rg_side = [&] { tools::search_with_ripgrep(fs::real(), program, params); };
    auto own_side = [&] { tools::search_in_process(fs::real(), params, nullptr, pattern); };
    auto baseline = [&] { plain_rg(program, root, pc); };
    const char* only = std::getenv("YORL_BENCH_ONLY");
    auto wanted = [&](const std::string& name) { return !only || name.find(only) != std::string::npos; };
    if (const std::string name = "grep." + label + ".rg_backend." + pc.name; wanted(name))
      yorl::bench::paired(name, 1.5, baseline, rg_side);
    if (const std::string name = "grep." + label + ".in_process." + pc.name; wanted(name))
      yorl::bench::paired(name, 1.5, baseline, own_side);
  }
}

// The real-text tree, built by the script beside this file on first use.
std::optional<std::string> real_text_tree() {
  const char* set = std::getenv("YORL_BENCH_REAL_TEXT");
  const std::string root = set ? set : "/tmp/yorl-grep-real-text";
  if (std::filesystem::exists(root + "/.complete")) return root;
  std::fprintf(stderr, "building the real-text tree in %s (a few minutes, once)\n", root.c_str());
  const std::string command = std::string("bash '") + YORL_REAL_TEXT_SCRIPT + "' '" + root + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return root;
}

// Plain rg and both back ends in the same rounds, each read against the same rg runs.
void measure_rotated(const std::string& label, const std::string& root, const std::string& program,
                     const std::vector<PatternClass>& classes) {
  const char* only = std::getenv("YORL_BENCH_ONLY");
  for (const auto& pc : classes) {
    const std::string name = "grep." + label + ".";
    if (only && (name + "rg_backend." + pc.name).find(only) == std::string::npos &&
        (name + "in_process." + pc.name).find(only) == std::string::npos)
      continue;
    const tools::GrepSearchParams params = search_params(root, pc);
    auto pattern = *tools::GrepPattern::compile(params.pattern, pc.caseless);
    {
      // What each side answers, beside its time: a walk cut at its cap shows here.
      const auto rg = tools::search_with_ripgrep(fs::real(), program, params);
      const auto own = tools::search_in_process(fs::real(), params, nullptr, pattern);
      std::fprintf(stderr, "%s%s: rg back end %s matches%s, in process %s matches%s%s\n", name.c_str(), pc.name,
                   rg ? (*rg)["count"].dump().c_str() : "-", rg && (*rg)["truncated"] == true ? " (truncated)" : "",
                   own["count"].dump().c_str(), own["truncated"] == true ? " (truncated)" : "",
                   rg && *rg == own ? ", the same answer" : "");
    }
    auto ratios = yorl::bench::rotated_ratios(
        yorl::bench::rounds(), [&] { plain_rg(program, root, pc); },
        {[&] { tools::search_with_ripgrep(fs::real(), program, params); },
         [&] { tools::search_in_process(fs::real(), params, nullptr, pattern); }});
    yorl::bench::print_ratio(name + "rg_backend." + pc.name, ratios[0], 1.5);
    yorl::bench::print_ratio(name + "in_process." + pc.name, ratios[1], 1.5);
  }
}

}  // namespace

int main() {
  host::test::QuietGitConfig git;
  auto program = tools::locate_ripgrep(fs::real());
  if (!program) {
    std::fprintf(stderr, "rg not found\n");
    return 1;
  }
  if (const char* tree = std::getenv("YORL_BENCH_TREE")) {
    measure_rotated("tree", tree, *program,
                    {{"literal", "include", false}, {"alternation", "int|char|void", false}});
    return 0;
  }
  measure_tree("usr_include", "/usr/include", *program,
               {{"literal_many", "include", false},
                {"literal_few", "fanotify", false},
                {"word_i_many", R"(\bstatic\b)", true},
                {"word_i_few", R"(\bmadvise\b)", true},
                {"alternation_many", "int|char|void", false},
                {"alternation_few", "pthread_spin_lock|sigaltstack", false},
                {"scan_all_many", R"(\w+\d{4}\w*)", false},
                {"scan_all_few", R"([a-z]{16}[0-9])", false}});
  // The other trees take a while to write: not for a run of /usr/include cases only.
  if (const char* only = std::getenv("YORL_BENCH_ONLY"); only && std::string_view(only).find("usr_include") == 0) return 0;
  if (const char* only = std::getenv("YORL_BENCH_ONLY"); !only || std::string_view(only).find("real_text") != std::string_view::npos ||
                                                             std::string_view(only).find("grep.") != 0) {
    if (auto real = real_text_tree()) {
      measure_rotated("real_text", *real, *program,
                      {{"literal_few", "fanotify", false},
                       {"word_i_few", R"(\bmadvise\b)", true},
                       {"alternation_few", "pthread_spin_lock|sigaltstack", false},
                       {"no_match", "zq_no_such_word_9", false},
                       {"literal_many", "include", false},
                       {"alternation_many", "int|char|void", false}});
    } else {
      std::fprintf(stderr, "the real-text tree could not be built\n");
    }
  }
  if (const char* only = std::getenv("YORL_BENCH_ONLY"); only && std::string_view(only).find("real_text") != std::string_view::npos) return 0;
  host::test::TempDir tree;
  generate(tree.path(), std::size_t{200} << 20);
  measure_tree("generated", tree.path(), *program,
               {{"literal_many", "return", false},
                {"literal_few", "needle_7731", false},
                {"word_i_many", R"(\bvalue_\d+\b)", true},
                {"word_i_few", R"(\bquux\b)", true},
                {"alternation_many", "struct|class|enum", false},
                {"alternation_few", "needle_7731|FIXME", false},
                {"scan_all_many", R"([a-z]+_[0-9]{2}\))", false},
                {"scan_all_few", R"([a-z]{20}[0-9])", false}});
  return 0;
}
