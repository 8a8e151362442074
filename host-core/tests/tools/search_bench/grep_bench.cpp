// Grep's two back ends against plain `rg -n` with the same pattern over the same tree, in
// rounds that turn which goes first: /usr/include, a tree of the machine's own real text
// (headers, man pages, package docs: some 30,000 files, more than the in-process walk's cap)
// and ~200 MB of generated text shaped like source files. On the first two trees: a literal,
// a case-insensitive word, an alternation and a pattern that matches nothing, then cases with
// few or many matches. Content mode, the default headLimit. The real-text tree is built once
// and kept (YORL_BENCH_REAL_TEXT, else /tmp/yorl-grep-real-text).
// Then the same classes as whole requests through the built host (see measure_requests); with
// YORL_VODE_STAGE_TIMES set, the hosts' stage times follow those rows on stderr.
// YORL_BENCH_TREE=<folder> measures that tree instead; YORL_BENCH_ONLY=<text> runs only the
// cases whose name holds that text.
#include <fcntl.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "host_requests.hpp"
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

// rg run with these arguments into a pipe, in the tree, its output drained.
void run_rg(const std::string& program, const std::string& root, std::vector<std::string> args) {
  args.insert(args.begin(), program);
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

// rg as a user runs it, `rg -n`: every match printed with its line number.
void plain_rg(const std::string& program, const std::string& root, const PatternClass& pc) {
  std::vector<std::string> args = {"-n"};
  if (pc.caseless) args.emplace_back("-i");
  args.insert(args.end(), {"-e", pc.pattern, "--", root});
  run_rg(program, root, std::move(args));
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

// The rg back end answers at rg's own pace; the in-process one walks and searches on its own
// threads, so a little more.
constexpr double kRgTarget = 1.2;
constexpr double kInProcessTarget = 1.5;

bool wanted(const std::string& name) {
  const char* only = std::getenv("YORL_BENCH_ONLY");
  return !only || name.find(only) != std::string::npos;
}

// Plain rg and both back ends in the same rounds, each read against the same rg runs.
void measure_tree(const std::string& label, const std::string& root, const std::string& program,
                  const std::vector<PatternClass>& classes) {
  for (const auto& pc : classes) {
    const std::string name = "grep." + label + ".";
    const std::string rg_name = name + "rg_backend." + pc.name;
    const std::string own_name = name + "in_process." + pc.name;
    if (!wanted(rg_name) && !wanted(own_name)) continue;
    const tools::GrepSearchParams params = search_params(root, pc);
    auto pattern = *tools::GrepPattern::compile(params.pattern, pc.caseless);
    {
      // What each side answers, beside its time: a walk cut at its cap shows here.
      const auto rg_answer = tools::search_with_ripgrep(fs::real(), program, params);
      const auto rg = rg_answer ? std::optional<nlohmann::json>(rg_answer->result) : std::nullopt;
      const auto own = tools::search_in_process(fs::real(), params, nullptr, pattern).result;
      std::fprintf(stderr, "%s%s: rg back end %s matches%s, in process %s matches%s%s\n", name.c_str(), pc.name,
                   rg ? (*rg)["count"].dump().c_str() : "-", rg && (*rg)["truncated"] == true ? " (truncated)" : "",
                   own["count"].dump().c_str(), own["truncated"] == true ? " (truncated)" : "",
                   rg && *rg == own ? ", the same answer" : "");
    }
    std::vector<std::function<void()>> sides;
    // For reference, what rg itself takes with the rg back end's own arguments: the rest of
    // that back end's time is the host's.
    const std::vector<std::string> host_args = tools::ripgrep_arguments(fs::real(), params);
    if (wanted(rg_name)) sides.emplace_back([&] { run_rg(program, root, host_args); });
    if (wanted(rg_name)) sides.emplace_back([&] { tools::search_with_ripgrep(fs::real(), program, params); });
    if (wanted(own_name)) sides.emplace_back([&] { tools::search_in_process(fs::real(), params, nullptr, pattern); });
    auto ratios = yorl::bench::rotated_ratios(yorl::bench::rounds(), [&] { plain_rg(program, root, pc); }, sides);
    std::size_t at = 0;
    if (wanted(rg_name)) yorl::bench::print_ratio(name + "rg_with_host_flags." + pc.name, ratios[at++], 0);
    if (wanted(rg_name)) yorl::bench::print_ratio(rg_name, ratios[at++], kRgTarget);
    if (wanted(own_name)) yorl::bench::print_ratio(own_name, ratios[at++], kInProcessTarget);
  }
}

// Whole requests through the built host, rg back end and in process, each read against plain
// `rg -n` in the same rounds; on the first four cores this process may use, then on all of
// them. Each host is started once per core count and answers one request before the timing.
void measure_requests(const std::string& label, const std::string& root, const std::string& program,
                      const std::vector<PatternClass>& classes) {
  for (const int cores : {4, 0}) {
    const int kept = bench::pin_to_cores(cores);
    const std::string at = cores ? "4_cores" : "all_cores";
    std::vector<const PatternClass*> chosen;
    for (const auto& pc : classes) {
      const std::string name = "grep." + label + ".request." + at + ".";
      if (wanted(name + "rg_backend." + pc.name) || wanted(name + "in_process." + pc.name)) chosen.push_back(&pc);
    }
    if (chosen.empty()) continue;
    std::fprintf(stderr, "requests on %d cores\n", kept);
    bench::GrepHost with_rg(root, false);
    bench::GrepHost in_process(root, true);
    auto args_of = [](const PatternClass& pc) {
      nlohmann::json args{{"pattern", pc.pattern}};
      if (pc.caseless) args["caseInsensitive"] = true;
      return args;
    };
    with_rg.grep(args_of(*chosen.front()));
    in_process.grep(args_of(*chosen.front()));
    for (const PatternClass* pc : chosen) {
      const std::string name = "grep." + label + ".request." + at + ".";
      const nlohmann::json args = args_of(*pc);
      {
        const nlohmann::json a = with_rg.grep(args), b = in_process.grep(args);
        const auto count = [](const nlohmann::json& r) { return r.value("count", nlohmann::json()).dump(); };
        std::fprintf(stderr, "%s%s: rg back end %s matches, in process %s matches%s\n", name.c_str(), pc->name,
                     count(a).c_str(), count(b).c_str(), a == b ? ", the same answer" : "");
      }
      auto ratios = yorl::bench::rotated_ratios(
          yorl::bench::rounds(3), [&] { plain_rg(program, root, *pc); },
          {[&] { with_rg.grep(args); }, [&] { in_process.grep(args); }});
      yorl::bench::print_ratio(name + "rg_backend." + pc->name, ratios[0], kRgTarget);
      yorl::bench::print_ratio(name + "in_process." + pc->name, ratios[1], kInProcessTarget);
    }
    std::fprintf(stderr, "rg back end on %d cores:\n%s", kept, with_rg.stage_lines().c_str());
    std::fprintf(stderr, "in process on %d cores:\n%s", kept, in_process.stage_lines().c_str());
  }
  bench::pin_to_cores(0);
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
    measure_tree("tree", tree, *program,
                 {{"literal", "include", false}, {"alternation", "int|char|void", false}});
    return 0;
  }
  // The table's four pattern classes, the same on both trees; then cases with few or many
  // matches, and ones without a literal for rg to look for.
  const std::vector<PatternClass> table = {{"literal", "include", false},
                                           {"word_i", R"(\bwarning\b)", true},
                                           {"alternation", R"((malloc|calloc|realloc)\()", false},
                                           {"no_match", "zq_no_such_word_9", false}};
  auto with = [&](std::vector<PatternClass> more) {
    more.insert(more.begin(), table.begin(), table.end());
    return more;
  };
  measure_requests("usr_include", "/usr/include", *program, table);
  measure_tree("usr_include", "/usr/include", *program,
               with({{"literal_few", "fanotify", false},
                     {"word_i_many", R"(\bstatic\b)", true},
                     {"word_i_few", R"(\bmadvise\b)", true},
                     {"alternation_many", "int|char|void", false},
                     {"scan_all_few", R"([a-z]{16}[0-9])", false}}));
  // The other trees take a while to write: not for a run of /usr/include cases only.
  const char* only = std::getenv("YORL_BENCH_ONLY");
  const std::string_view only_text = only ? only : "";
  if (only && only_text.find("usr_include") != std::string_view::npos) return 0;
  if (!only || only_text.find("real_text") != std::string_view::npos || only_text.find("grep.") != 0) {
    if (auto real = real_text_tree()) {
      measure_requests("real_text", *real, *program, table);
      measure_tree("real_text", *real, *program,
                   with({{"literal_few", "fanotify", false},
                         {"word_i_few", R"(\bmadvise\b)", true},
                         {"alternation_few", "pthread_spin_lock|sigaltstack", false},
                         {"alternation_many", "int|char|void", false}}));
    } else {
      std::fprintf(stderr, "the real-text tree could not be built\n");
    }
  }
  if (only && only_text.find("real_text") != std::string_view::npos) return 0;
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
