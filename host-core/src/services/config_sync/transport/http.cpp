/*
 * Runs one HTTP exchange at a time on a pooled libcurl easy handle. perform takes a handle, resets
 * and configures it, and lets curl call back into an Exchange on its stack: on_header collects the
 * ETag, on_body asks the policy and stores or drops the body, on_upload feeds the request body and
 * on_progress watches the stop token. The curl result and these flags then decide between a
 * response and a SendFailure. The mutex guards only the list of idle handles, so exchanges can run
 * in parallel, each on its own handle.
 */
#include "services/config_sync/transport/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/base/trim.hpp"
#include "services/config_sync/transport/ca_roots.hpp"

namespace host::config_sync::transport {
namespace {

// The state of one perform call, reached by the callbacks through their user pointer. `upload`
// borrows the request's body, which must stay alive and unchanged until the transfer ends.
struct Exchange {
  CURL* handle = nullptr;
  BodyPolicy policy = nullptr;
  std::stop_token stop;
  const std::string* upload = nullptr;
  std::size_t upload_pos = 0;
  HttpResponse response;
  // The policy is asked once, at the first piece of body; a response without a body never asks it.
  bool decided = false;
  BodyUse use = BodyUse::discard;
  bool ended_on_purpose = false;  // the body callback stopped the transfer itself
};

// `name` must already be lower case, as only the line's bytes are folded.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

std::string_view trim_header_value(std::string_view v) {
  return base::trim_ascii_end(base::trim_ascii_start(v, " \t"), " \t\r\n");
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  // Each status line starts a new response (an interim 100 comes before the final one).
  if (line.starts_with("HTTP/")) {
    x.response.etag.reset();
  } else if (iequals_prefix(line, "etag:") && !x.response.etag) {
    x.response.etag = std::string(trim_header_value(line.substr(5)));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t len = size * count;
  if (!x.decided) {
    x.decided = true;
    long status = 0;
    // The status is known by now because the head comes before the body.
    curl_easy_getinfo(x.handle, CURLINFO_RESPONSE_CODE, &status);
    x.use = x.policy(status);
    // Stays negative when the server declares no length; the running count below then enforces the
    // cap alone.
    curl_off_t declared = -1;
    if (x.use == BodyUse::object && curl_easy_getinfo(x.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared > static_cast<curl_off_t>(kMaxObjectBytes)) {
      x.response.too_large = true;
      x.ended_on_purpose = true;
      return 0;
    }
  }
  switch (x.use) {
    case BodyUse::discard:
      return len;
    case BodyUse::object:
      // The stored size never passes the cap, so the subtraction cannot wrap, whereas adding `len`
      // first could overflow. The partial object is dropped, so no caller can take it for a whole
      // one.
      if (len > kMaxObjectBytes - x.response.body.size()) {
        x.response.too_large = true;
        x.response.body.clear();
        x.ended_on_purpose = true;
        return 0;
      }
      x.response.body.append(data, len);
      return len;
    case BodyUse::error_sample:
      // Unlike an object, the sample gathered so far is kept, since an error code may already be
      // in it.
      if (len > kMaxErrorBody - x.response.body.size()) {
        x.ended_on_purpose = true;
        return 0;
      }
      x.response.body.append(data, len);
      return len;
  }
  return 0;
}

std::size_t on_upload(char* out, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  // Once everything is sent this is 0, which tells curl that the upload is complete.
  const std::size_t n = std::min(size * count, x.upload->size() - x.upload_pos);
  std::memcpy(out, x.upload->data() + x.upload_pos, n);
  x.upload_pos += n;
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes curl abort with CURLE_ABORTED_BY_CALLBACK, which perform reports as a
  // time-out.
  return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void global_init() {
  // The global set-up belongs to the process, not to a client, and must be done before the first
  // easy handle is made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(HttpTimeouts timeouts) {
  global_init();
  auto client = std::shared_ptr<HttpClient>(new HttpClient(timeouts));
  // Shows early whether curl can make a handle; the probe then waits in the pool for the first
  // exchange.
  void* probe = client->acquire();
  if (!probe) return nullptr;
  client->release(probe);
  return client;
}

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::acquire() const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The handle returned last is taken first, as its connections are the likeliest to be still
      // open.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::release(void* handle) const {
  std::lock_guard lock(mu_);
  idle_.push_back(handle);
}

std::expected<HttpResponse, SendFailure> HttpClient::perform(const HttpRequest& request, BodyPolicy policy,
                                                             std::stop_token stop) const {
  CURL* h = static_cast<CURL*>(acquire());
  if (!h) return std::unexpected(SendFailure::network);
  // Gives the handle back on every way out. A pooled handle still carries the options of its last
  // exchange, so the reset must come before any option is set.
  struct Return {
    const HttpClient* client;
    CURL* h;
    ~Return() { client->release(h); }
  } give_back{this, h};

  // Reset keeps the handle's open connections for the next exchange.
  curl_easy_reset(h);
  Exchange x;
  x.handle = h;
  x.policy = policy;
  x.stop = std::move(stop);
  x.upload = &request.body;

  const std::string url = request.url.text();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as a plain 3xx response. The signature covers the host and path, so it
  // would not fit another location.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeouts_.connect_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeouts_.total_ms);
  // HTTP/2 is tried over TLS alone; plain HTTP stays at 1.1.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const std::string_view roots = embedded_ca_roots();
  // Nothing is copied, so the embedded bytes must outlive the transfer. curl only reads them,
  // which is why the const_cast is acceptable.
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  // Only the embedded roots: none of the machine's CA files or folders.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // Without this curl never calls on_progress and a requested stop would go unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);

  std::unique_ptr<curl_slist, SlistFree> list;
  // Appending returns the head of the list, so ownership is taken out and put back for each line.
  auto add = [&list](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
  for (const auto& [name, values] : request.headers)
    for (const auto& v : values) add(name + ": " + v.bytes);
  // Headers curl would add on its own: none of them is signed or wanted.
  add("Expect:");
  // A name with nothing after its colon makes curl leave that header out.
  add("Accept:");
  // curl keeps the pointer, not a copy, so `list` must live until the transfer is over.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  // The upload option makes the method PUT, and the size becomes Content-Length. GET is the
  // default after the reset; other methods only replace the verb, and their body is not sent.
  if (request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.response.status);
  // Returning 0 from on_body surfaces as a write error; the flag tells that deliberate stop from a
  // real failure.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.ended_on_purpose)) return std::move(x.response);
  const SendFailure failure = (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK)
                                  ? SendFailure::timeout
                                  : SendFailure::network;
  // Status 0 means no response head came. A 200 whose body breaks off halfway is still returned,
  // with `body_failure` set, so the caller has to check that field before using the body.
  if (x.response.status == 0) return std::unexpected(failure);
  x.response.body_failure = failure;
  return std::move(x.response);
}

}  // namespace host::config_sync::transport
