// How the engine's compute threads wait at barriers is fixed once per process,
// when the CPU backend loads, so this benchmark sets two builds of the engine
// against each other process by process: each round starts one child per
// place, in turn (the order moves by one place every round); each child loads
// the backend modules beside its own program and a model, runs a clip once (a
// session's first run, which learns its thread counts), then twice more
// (steady runs). The baseline is the program given with --baseline-exe, a copy
// of this one in another build's bin folder; a second baseline child is the
// control, which shows how far two equal processes fall apart here; the
// subject is this program. Whisper base over 30 s and Moonshine tiny over
// 10 s, random weights at the real sizes, at 8 threads and at the default
// count, on the machine as it is and beside 30 spinning processes. Children
// get this process's environment without GOMP_SPINCOUNT and OMP_WAIT_POLICY,
// plus what --baseline-env and --subject-env add.
//   transcribe_barrier_bench --baseline-exe PATH [family...] [--baseline-env N=V]... [--subject-env N=V]...
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "paired.hpp"
#include "support/bench_clip.hpp"
#include "support/bench_models.hpp"
#include "support/bench_session.hpp"
#include "support/spin_load.hpp"
#include "transcribe.h"

extern char** environ;

namespace {

namespace tb = transcribe::bench;

constexpr int kSteadyRuns = 2;

std::vector<float> speechlike(size_t n) {
  std::vector<float> pcm(n);
  for (size_t i = 0; i < n; ++i)
    pcm[i] = 0.2f * std::sin(0.03f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i));
  return pcm;
}

struct Family {
  const char* name;
  std::string (*write)();
  int seconds;
  tb::Clip clip;
};

const Family kFamilies[] = {
    {"whisper_base", tb::write_whisper_base, 30, tb::Clip::kWhisper},
    {"moonshine_tiny", tb::write_moonshine_tiny, 10, tb::Clip::kPlain},
};

// The child: prints "<first run s> <mean steady run s>".
int child(const char* path, int family, int threads) {
  transcribe_log_set([](int32_t level, const char* text, void*) {
    if (level == TRANSCRIBE_LOG_LEVEL_ERROR) std::fputs(text, stderr);
  }, nullptr);
  const std::string dir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  if (transcribe_init_backends(dir.c_str()) != TRANSCRIBE_STATUS_OK) return 2;
  const Family& f = kFamilies[family];
  const std::vector<float> pcm = speechlike(static_cast<size_t>(16000 * f.seconds));
  tb::Model model(path);
  tb::Session s(model.model, threads);
  if (s.s == nullptr) return 3;
  const double first = yorl::bench::seconds_of([&] { tb::run_clip(s.s, pcm, f.clip, TRANSCRIBE_TIMESTAMPS_NONE); });
  double steady = 0;
  for (int i = 0; i < kSteadyRuns; ++i)
    steady += yorl::bench::seconds_of([&] { tb::run_clip(s.s, pcm, f.clip, TRANSCRIBE_TIMESTAMPS_NONE); });
  std::printf("%.6f %.6f\n", first, steady / kSteadyRuns);
  return 0;
}

// This process's environment without the variables that set OpenMP's wait, plus `extra`.
std::vector<std::string> child_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "GOMP_SPINCOUNT=", 15) != 0 && std::strncmp(*e, "OMP_WAIT_POLICY=", 16) != 0)
      env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

struct Times {
  double first = 0, steady = 0;
};

Times run_child(const std::string& exe, const std::string& path, int family, int threads,
                const std::vector<std::string>& env) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string fam = std::to_string(family), thr = std::to_string(threads);
  std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("--child"),
                          const_cast<char*>(path.c_str()), const_cast<char*>(fam.c_str()),
                          const_cast<char*>(thr.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (rc != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  Times t;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(text.c_str(), "%lf %lf", &t.first, &t.steady) != 2)
    std::fprintf(stderr, "a child failed (status %d)\n", status);
  return t;
}

double upper_quartile(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = 0.75 * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (at - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

struct Build {
  std::string exe;
  std::vector<std::string> env;
};

void measure(const Build& baseline, const Build& subject, const std::string& path, int family, int threads,
             bool loaded, int rounds) {
  tb::SpinLoad load(loaded ? 30 : 0);
  // Place 0 is the baseline, 1 the control, 2 the subject.
  const Build* places[] = {&baseline, &baseline, &subject};
  std::vector<double> control_first, control_steady, subject_first, subject_steady;
  std::vector<double> steady_s[3];
  for (int r = 0; r < rounds; ++r) {
    Times t[3];
    for (size_t i = 0; i < 3; ++i) {
      const size_t at = (i + static_cast<size_t>(r)) % 3;
      t[at] = run_child(places[at]->exe, path, family, threads, places[at]->env);
    }
    for (size_t i = 0; i < 3; ++i) steady_s[i].push_back(t[i].steady);
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    control_first.push_back(ratio(t[1].first, t[0].first));
    control_steady.push_back(ratio(t[1].steady, t[0].steady));
    subject_first.push_back(ratio(t[2].first, t[0].first));
    subject_steady.push_back(ratio(t[2].steady, t[0].steady));
  }
  const std::string prefix = std::string("barrier.") + kFamilies[family].name + "." + (loaded ? "load30" : "idle") +
                             "." + (threads == 0 ? std::string("default") : std::to_string(threads)) + ".";
  std::fprintf(stderr, "%s median steady run: baseline %.3f s, control %.3f s, subject %.3f s\n", prefix.c_str(),
               yorl::bench::spread(steady_s[0]).median, yorl::bench::spread(steady_s[1]).median,
               yorl::bench::spread(steady_s[2]).median);
  // The subject is to be no slower than the baseline, as far as two equal processes here can tell.
  yorl::bench::print_ratio(prefix + "first.control", control_first, 0);
  yorl::bench::print_ratio(prefix + "first.subject", subject_first, std::max(1.0, upper_quartile(control_first)));
  yorl::bench::print_ratio(prefix + "steady.control", control_steady, 0);
  yorl::bench::print_ratio(prefix + "steady.subject", subject_steady, std::max(1.0, upper_quartile(control_steady)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::vector<std::string> names, baseline_env, subject_env;
  std::string baseline_exe;
  for (int i = 1; i < argc; ++i) {
    const bool value = i + 1 < argc;
    if (value && std::strcmp(argv[i], "--baseline-exe") == 0)
      baseline_exe = argv[++i];
    else if (value && std::strcmp(argv[i], "--baseline-env") == 0)
      baseline_env.emplace_back(argv[++i]);
    else if (value && std::strcmp(argv[i], "--subject-env") == 0)
      subject_env.emplace_back(argv[++i]);
    else
      names.emplace_back(argv[i]);
  }
  if (baseline_exe.empty()) {
    std::fprintf(stderr, "no baseline: give --baseline-exe, this program as another build made it\n");
    return 0;
  }
  const Build baseline{std::filesystem::canonical(baseline_exe).string(), child_env(baseline_env)};
  const Build subject{std::filesystem::canonical("/proc/self/exe").string(), child_env(subject_env)};
  const int rounds = yorl::bench::rounds(6);
  for (int f = 0; f < static_cast<int>(std::size(kFamilies)); ++f) {
    if (!names.empty() && std::find(names.begin(), names.end(), kFamilies[f].name) == names.end()) continue;
    const std::string path = kFamilies[f].write();
    if (path.empty()) {
      std::fprintf(stderr, "%s: model not written, skipped\n", kFamilies[f].name);
      continue;
    }
    for (const bool loaded : {false, true})
      for (const int threads : {8, 0}) measure(baseline, subject, path, f, threads, loaded, rounds);
    std::filesystem::remove(path);
  }
  return 0;
}
