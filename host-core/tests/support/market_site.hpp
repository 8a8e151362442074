#pragma once
// A marketplace on loopback for tests: plug-in packages made by Python's zipfile, and a
// Python HTTP server over a folder.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace host::test {

struct ZipFile {
  std::string sha256;  // lower-case hex
  std::uint64_t size = 0;
};

// `entries` is a list of [name, text, deflated]; answers the archive's digest and size.
inline ZipFile make_zip(const std::string& path, const nlohmann::json& entries) {
  const std::string script = path + ".py";
  write_all(script,
            "import hashlib, json, sys, zipfile\n"
            "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
            "    for name, text, deflated in json.load(open(sys.argv[2])):\n"
            "        z.writestr(zipfile.ZipInfo(name), text, zipfile.ZIP_DEFLATED if deflated else zipfile.ZIP_STORED)\n"
            "data = open(sys.argv[1], 'rb').read()\n"
            "print(hashlib.sha256(data).hexdigest(), len(data))\n");
  write_all(path + ".json", entries.dump());
  ZipFile out;
  FILE* pipe = ::popen(("python3 " + script + " " + path + " " + path + ".json").c_str(), "r");
  char digest[65] = {};
  unsigned long long size = 0;
  if (pipe && std::fscanf(pipe, "%64s %llu", digest, &size) == 2) out = {digest, size};
  if (pipe) ::pclose(pipe);
  return out;
}

// The files of a minimal plug-in: its manifest and a main.js.
inline nlohmann::json plugin_files(const std::string& id, const std::string& version,
                                   const nlohmann::json& permissions) {
  nlohmann::json manifest = {{"schemaVersion", 1}, {"id", id},   {"name", id}, {"version", version},
                             {"main", "main.js"}, {"permissions", permissions}};
  return nlohmann::json::array(
      {nlohmann::json::array({"manifest.json", manifest.dump(), false}), nlohmann::json::array({"main.js", version, false})});
}

// Serves a folder over loopback http. "/trickle/<file>" sends the file 64 bytes every
// 300 ms; "/404/<file>" sends it with status 404.
class FolderServer {
 public:
  explicit FolderServer(const std::string& root) {
    const std::string script = root + ".server.py";
    write_all(script, R"(import http.server, os, sys, time
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
    def send_file(self, status, name, step, pause):
        data = open(name, "rb").read()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(pause)
        except OSError:
            pass
    def do_GET(self):
        if self.path.startswith("/trickle/"): return self.send_file(200, self.path[9:], 64, 0.3)
        if self.path.startswith("/404/"): return self.send_file(404, self.path[5:], 1 << 20, 0)
        return super().do_GET()
os.chdir(sys.argv[1])
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(os.getpid(), s.server_port, flush=True)
s.serve_forever()
)");
    pipe_ = ::popen(("exec python3 " + script + " '" + root + "'").c_str(), "r");
    if (pipe_ && std::fscanf(pipe_, "%d %d", &pid_, &port_) != 2) port_ = 0;
  }
  ~FolderServer() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  FolderServer(const FolderServer&) = delete;
  FolderServer& operator=(const FolderServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  int port_ = 0;
};

}  // namespace host::test
