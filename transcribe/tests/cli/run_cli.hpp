// The built transcribe-cli run as a user runs it, its output caught in files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sound_files.hpp"

// Starts a child process with its three standard streams redirected, waits for it to end, and
// returns its exit code with all it wrote. run_cli puts the CLI_BINARY path ahead of the arguments
// and goes through run_program; lines and json_lines then split the captured text for checking.
// The captures have fixed names in the given TempDir, so a later run in the same folder overwrites
// the files, while a Ran already returned keeps its own copy.
extern char** environ;

namespace transcribe::cli::test {

struct Ran {
    // Stays -1 when the program could not be started, which no real exit gives.
    int code = -1;
    std::string out, err;
};

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs argv (the program first) with standard input from `in`.
inline Ran run_program(const TempDir& dir, const std::vector<std::string>& argv_s, const std::string& in = "/dev/null") {
    // posix_spawnp wants writable char pointers, so they point into this copy, which must outlive
    // the call and not be resized.
    std::vector<std::string> copy = argv_s;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir / "stdout", err = dir / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Ran r;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // As a shell reports it: a program killed by signal 11 gives 139.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

inline Ran run_cli(const TempDir& dir, const std::vector<std::string>& args, const std::string& in = "/dev/null") {
    std::vector<std::string> argv{CLI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(dir, argv, in);
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::stringstream ss(text);
    // A final newline adds no empty entry: "a\nb\n" gives two lines.
    for (std::string l; std::getline(ss, l);) v.push_back(l);
    return v;
}

inline std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> v;
    for (const auto& l : lines(text)) v.push_back(nlohmann::json::parse(l));
    return v;
}

}  // namespace transcribe::cli::test
