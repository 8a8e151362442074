// How far one file tool call raises the built host's peak memory (VmHWM in /proc/<pid>/status),
// each round in a fresh host so one peak cannot hide another:
//   - a Write of 50 MB through tools.workspaceExecute, against its content: the request line
//     and the one parsed value, no copy beyond them;
//   - Grep naming a 1 GiB sparse file with one matching line, and Grep over a 256 MiB text file
//     with one: the tag of a result file is read through a small buffer, never held whole.
#include <cstdio>
#include <fstream>
#include <string>

#include "blackbox/host_process.hpp"
#include "paired.hpp"

namespace {

using Json = nlohmann::json;
using host::test::HostOptions;
using host::test::HostProcess;
using host::test::TempDir;

constexpr double kMiB = 1024.0 * 1024.0;

long hwm_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

class Host {
 public:
  explicit Host(const std::string& data_dir)
      : process_(HostOptions{{{"YORL_VODE_DATA_DIR", data_dir}, {"YORL_VODE_DISABLE_RG", std::nullopt}}, {}, {}}) {
    call("app.handshake", {{"protocolVersion", 11}});
  }

  Json call(const std::string& method, const Json& params) {
    const int id = ++id_;
    process_.write_raw(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
    auto answer = process_.read_answer(id, std::chrono::seconds(120));
    if (!answer || !answer->contains("result")) {
      std::fprintf(stderr, "%s failed: %s\n", method.c_str(), answer ? answer->dump().substr(0, 300).c_str() : "no answer");
      std::exit(1);
    }
    return (*answer)["result"];
  }

  // The peak's growth over the call, in MiB.
  double growth(const std::string& workspace, const std::string& tool, const Json& args) {
    const long before = hwm_kib(process_.pid());
    Json r = call("tools.workspaceExecute", {{"sessionId", "s1"}, {"toolCallId", "c" + std::to_string(id_)},
                                             {"path", workspace}, {"toolName", tool}, {"args", args}});
    if (r.value("ok", false) != true) {
      std::fprintf(stderr, "%s failed: %s\n", tool.c_str(), r.dump().substr(0, 300).c_str());
      std::exit(1);
    }
    return (hwm_kib(process_.pid()) - before) / 1024.0;
  }

 private:
  HostProcess process_;
  int id_ = 0;
};

void value(const char* name, std::vector<double> samples, const char* unit, double target) {
  const auto s = yorl::bench::spread(std::move(samples));
  std::printf("VALUE %s %.3f %.3f %.3f %s %.3f\n", name, s.min, s.median, s.max, unit, target);
}

}  // namespace

int main() {
  const int rounds = yorl::bench::rounds(3);
  TempDir ws, data;
  std::string content;
  for (int i = 0; i < 625'000; ++i) content += std::string(79, 'y') + "\n";
  const Json write_args{{"path", "out.txt"}, {"content", content}};

  {
    std::ofstream sparse(ws / "sparse.txt");
    sparse << "needle here\n";
  }
  std::filesystem::resize_file(ws / "sparse.txt", 1ull << 30);
  std::filesystem::create_directory(ws / "text");
  {
    std::ofstream text(ws / "text/big.txt");
    text << "needle here\n";
    const std::string line = std::string(99, 'x') + "\n";
    for (int i = 0; i < 256 * 1024 * 1024 / 100; ++i) text << line;
  }

  std::vector<double> write_ratio, sparse_mib, text_mib;
  for (int r = 0; r < rounds; ++r) {
    {
      Host host(data.path());
      write_ratio.push_back(host.growth(ws.path(), "Write", write_args) / (content.size() / kMiB));
    }
    {
      Host host(data.path());
      sparse_mib.push_back(host.growth(ws.path(), "Grep", {{"pattern", "needle"}, {"path", "sparse.txt"}}));
    }
    {
      Host host(data.path());
      text_mib.push_back(host.growth(ws.path(), "Grep", {{"pattern", "needle"}, {"path", "text"}}));
    }
  }
  value("host_write_50mb_peak_over_content", write_ratio, "x", 2.5);
  value("host_grep_1gib_sparse_file_peak_growth", sparse_mib, "MiB", 16);
  value("host_grep_256mib_text_file_peak_growth", text_mib, "MiB", 16);
  return 0;
}
