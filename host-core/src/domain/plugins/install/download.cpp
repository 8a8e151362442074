/*
 * Fetches a URL into memory under one size limit. A file URL is read directly; for the rest a curl
 * child writes the body to a private temporary file while the host loops over its pipes, its exit
 * state, the file's size and the cancel flag. The child's exit code then decides between an error,
 * the built-in client and reading the file back. TempBody and Child own the folder, the process
 * and the pipe ends, so the early returns need no cleanup of their own.
 */
#include "domain/plugins/install/download.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/base/utf8.hpp"
#include "core/fs/fs.hpp"
#include "core/network_proxy/network_proxy.hpp"
#include "domain/plugins/package/package.hpp"
#include "domain/plugins/validation/validation.hpp"

// Handed to posix_spawnp so that curl runs with the host's environment, PATH included.
extern char** environ;

namespace host::plugins::install {
namespace {

std::atomic<std::uint64_t> g_download_counter{0};

std::unexpected<Error> network(std::string text) { return fail(ErrorCode::plugin_network, "PLUGIN_NETWORK: " + text); }
std::unexpected<Error> cancelled() { return fail(ErrorCode::plugin_cancelled, "PLUGIN_CANCELLED: the install was cancelled"); }
std::unexpected<Error> too_big() { return fail(ErrorCode::plugin_invalid, "PLUGIN_INVALID: package exceeds 50MB limit"); }

class Silent final : public DownloadProgress {
 public:
  void report_bytes(std::uint64_t, std::uint64_t) override {}
  bool is_cancelled() override { return false; }
};

// A private folder for one download's body, removed with the file in it.
struct TempBody {
  // Empty until the folder exists, which keeps the destructor from removing anything when mkdtemp
  // failed.
  std::string dir;
  std::string file;
  ~TempBody() {
    if (!dir.empty()) (void)fs::real().remove_tree(dir);
  }
};

Result<void> make_temp_body(TempBody& body) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string and
  // afterwards holds the real folder name.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/yorl-work-download-XXXXXX";
  if (!::mkdtemp(pattern.data())) return fail(std::string("create download folder: ") + std::strerror(errno));
  body.dir = pattern;  // mkdtemp makes it 0700
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  body.file = body.dir + "/yorl-work-download-" + std::to_string(::getpid()) + "-" +
              std::to_string(g_download_counter.fetch_add(1)) + "-" + std::to_string(nanos < 0 ? 0 : nanos) + ".bin";
  // The file is made before curl starts, so it has its mode from the beginning and the size
  // polling finds a file on its first round.
  auto file = fs::real().create_new(body.file);
  if (!file) return std::unexpected(file.error());
  if (auto ok = (*file)->close(); !ok) return ok;
  return fs::real().set_mode(body.file, 0600);
}

// One curl child with its three pipes.
struct Child {
  // Above zero means a child that still has to be reaped. It must go back to -1 once waitpid has
  // collected the child, or the destructor would signal a process id the system may have given to
  // another process.
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string out_text, err_text;

  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    for (int fd : {in, out, err})
      if (fd >= 0) ::close(fd);
  }

  // While the child runs, the pipes must be non-blocking: the read that finds nothing then fails
  // and ends the inner loop.
  void drain() {
    char buf[4096];
    for (auto [fd, text] : {std::pair{out, &out_text}, std::pair{err, &err_text}}) {
      if (fd < 0) continue;
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        // Beyond about 1 MiB the text is dropped but still read, because a full pipe would block
        // curl and it would never exit.
        if (text->size() < (1u << 20)) text->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
};

// Starts curl; false when the program cannot be started at all.
bool spawn_curl(Child& child, const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  // Close-on-exec covers both ends of each pipe; the copies that dup2 places at 0, 1 and 2 do not
  // carry the flag. If curl inherited the write end of its own input, it would never see the end
  // of its configuration.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The host ignores SIGPIPE; curl gets the default back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  // The pointers borrow from args, which must stay unchanged until the spawn call returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "curl", &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Handed over before rc is looked at, so that the destructor closes these ends after a failed
  // start too.
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  if (rc != 0) return false;
  child.pid = pid;
  ::fcntl(child.out, F_SETFL, O_NONBLOCK);
  ::fcntl(child.err, F_SETFL, O_NONBLOCK);
  return true;
}

// curl's exit codes for a protocol it was built without and for a failed start.
constexpr int kCurlUnsupportedProtocol = 1;
constexpr int kCurlFailedInit = 2;
constexpr int kCurlTooLarge = 63;  // --max-filesize

bool curl_cannot_serve(int code) { return code == kCurlUnsupportedProtocol || code == kCurlFailedInit; }

std::uint64_t file_size(const std::string& path) { return fs::real().stat(path).size; }

}  // namespace

std::string decode_process_text(std::string_view bytes) { return base::path_text(bytes); }

Result<std::string> download_plain(std::string_view url, std::stop_token stop) {
  // Silent, and cancelled only when the caller's stop is requested.
  class Stoppable final : public DownloadProgress {
   public:
    explicit Stoppable(std::stop_token stop) : stop_(std::move(stop)) {}
    void report_bytes(std::uint64_t, std::uint64_t) override {}
    bool is_cancelled() override { return stop_.stop_requested(); }

   private:
    std::stop_token stop_;
  } progress(std::move(stop));
  // Without a catalog URL, neither the https restriction nor the check of the final host applies.
  // The expected size 0 stands for unknown.
  return download_with_curl(url, std::nullopt, 0, progress);
}

Result<std::string> download_with_curl(std::string_view url, const std::optional<std::string>& catalog_url,
                                       std::uint64_t expected_size, DownloadProgress& progress) {
  const std::string text(url);
  if (text.starts_with("file://")) {
    const std::string path = text.substr(7);
    // Read to one byte past the limit at most, and only from a regular file: the file is
    // outside input like any download.
    auto bytes = package::read_regular_file(fs::real(), path);
    if (!bytes) return std::unexpected(std::move(bytes.error()).context("read local url " + path));
    if (bytes->size() > kMaxDownloadBytes) return too_big();
    progress.report_bytes(bytes->size(), std::max<std::uint64_t>(expected_size, bytes->size()));
    return std::move(*bytes);
  }
  const bool https = text.starts_with("https://");
  const bool http = text.starts_with("http://");
  if (progress.is_cancelled()) return cancelled();
  TempBody body;
  if (auto ok = make_temp_body(body); !ok) return std::unexpected(ok.error());

  // The proxy settings may hold credentials: they reach curl through its standard input.
  auto proxy = network_proxy::build_curl_proxy_config();
  if (!proxy) return std::unexpected(proxy.error());
  // The arguments go to curl directly, with no shell to quote for. "--fail" turns an HTTP error
  // status into a non-zero exit, so an error page is not taken for the body, and "--config -"
  // makes curl read the proxy settings from its input.
  std::vector<std::string> args = {"curl", "--silent", "--show-error", "--location", "--fail", "--max-time", "30",
                                   "--max-redirs", "5", "--max-filesize", std::to_string(kMaxDownloadBytes),
                                   "--user-agent", "yorl-work-host-core", "--config", "-"};
  for (auto& a : network_proxy::build_curl_tls_args()) args.push_back(std::move(a));
  if (catalog_url && https) args.insert(args.end(), {"--proto", "=https", "--proto-redir", "=https"});
  // The body goes to the file, which leaves standard output to the URL curl ended on after
  // redirects.
  args.insert(args.end(), {"--output", body.file, "--write-out", "%{url_effective}", text});

  // Declared after body on purpose of order: destructors run in reverse, so curl is killed and
  // reaped before the folder it writes to is removed.
  Child child;
  if (!spawn_curl(child, args)) {
    if (https) return network("curl is required to fetch https marketplace urls");
    if (http) return http_get(text, expected_size, progress);
    return network("unsupported marketplace url: " + text);
  }
  (void)::write(child.in, proxy->data(), proxy->size());
  ::close(child.in);
  // Closing the pipe ends curl's configuration input, and -1 keeps the destructor from closing the
  // same number twice.
  child.in = -1;

  int status = 0;
  for (;;) {
    if (progress.is_cancelled()) return cancelled();  // the child is killed and reaped on the way out
    child.drain();
    const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    if (done < 0) return network("curl failed for " + text + ": " + std::strerror(errno));
    if (done == child.pid) {
      child.pid = -1;
      break;
    }
    const std::uint64_t size = file_size(body.file);
    // "--max-filesize" may not stop a body whose length the server does not announce, so the
    // growing file is measured on each round as well.
    if (size > kMaxDownloadBytes) return too_big();
    progress.report_bytes(size, expected_size);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  // Flags 0 clear O_NONBLOCK. The child has exited, so the last drain reads what is left up to the
  // end of each pipe.
  for (int fd : {child.out, child.err}) ::fcntl(fd, F_SETFL, 0);
  child.drain();
  // A child ended by a signal gives -1, which matches none of the special codes and is reported as
  // a network error.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) {
    // The built-in client stands in only where this curl cannot serve plain http at all. Once
    // curl reached the server, its answer stands: a second fetch would only double the wait.
    if (http && curl_cannot_serve(code)) return http_get(text, expected_size, progress);
    if (code == kCurlTooLarge) return too_big();
    if (https || http) return network("curl failed for " + text + ": " + decode_process_text(child.err_text));
    return network("unsupported marketplace url: " + text);
  }
  const std::string final_url(base::trim(decode_process_text(child.out_text)));
  // Judged on the address after redirects, and before the bytes are read, so a refused host yields
  // no content.
  if (catalog_url && !final_url.empty())
    if (auto ok = validation::is_trusted_package_host(final_url, *catalog_url); !ok) return std::unexpected(ok.error());
  auto bytes = fs::real().read_file(body.file);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context("read download " + text));
  // The file may have grown between the last poll and the exit. Exactly 52428800 bytes still pass.
  if (bytes->size() > kMaxDownloadBytes) return too_big();
  // The total is raised to the received size: 1000 bytes with an expected size of 0 report 1000 of
  // 1000.
  progress.report_bytes(bytes->size(), std::max<std::uint64_t>(expected_size, bytes->size()));
  return std::move(*bytes);
}

}  // namespace host::plugins::install
