#include "ops/backend_client.h"

// Types and constants only: libcurl is loaded at run time (see CurlApi).
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "colors.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/sse.h"
#include "common/text.h"
#include "common/version.h"
#include "log.h"
#include "ops/trace.h"

namespace tessary::ops {

namespace {

// libcurl reached through dlopen on the first request: merely linking
// Debian's build pulls in some thirty libraries and makes every start of the
// program several times slower, though most runs never send a request.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  struct curl_slist* (*slist_append)(struct curl_slist*, const char*);
  void (*slist_free_all)(struct curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  void (*free)(void*);
};

constexpr const char* CURL_LIBRARY = "libcurl.so.4";

const CurlApi& curl_api() {
  static std::once_flag once;
  static CurlApi api{};
  static std::string failure;
  std::call_once(once, [] {
    // Never closed: a reader left behind may still be inside the library.
    void* lib = dlopen(CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      failure = std::string("cannot load ") + CURL_LIBRARY + ": " + (why ? why : "unknown error");
      return;
    }
    bool ok = true;
    auto bind = [&](auto& fn, const char* name) {
      void* sym = dlsym(lib, name);
      if (!sym) {
        if (ok) failure = std::string(CURL_LIBRARY) + " lacks " + name;
        ok = false;
        return;
      }
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    bind(api.global_init, "curl_global_init");
    bind(api.easy_init, "curl_easy_init");
    bind(api.easy_cleanup, "curl_easy_cleanup");
    bind(api.easy_setopt, "curl_easy_setopt");
    bind(api.easy_getinfo, "curl_easy_getinfo");
    bind(api.easy_strerror, "curl_easy_strerror");
    bind(api.multi_init, "curl_multi_init");
    bind(api.multi_cleanup, "curl_multi_cleanup");
    bind(api.multi_add_handle, "curl_multi_add_handle");
    bind(api.multi_remove_handle, "curl_multi_remove_handle");
    bind(api.multi_perform, "curl_multi_perform");
    bind(api.multi_poll, "curl_multi_poll");
    bind(api.multi_wakeup, "curl_multi_wakeup");
    bind(api.multi_info_read, "curl_multi_info_read");
    bind(api.multi_strerror, "curl_multi_strerror");
    bind(api.slist_append, "curl_slist_append");
    bind(api.slist_free_all, "curl_slist_free_all");
    bind(api.url, "curl_url");
    bind(api.url_cleanup, "curl_url_cleanup");
    bind(api.url_set, "curl_url_set");
    bind(api.url_get, "curl_url_get");
    bind(api.url_strerror, "curl_url_strerror");
    bind(api.free, "curl_free");
    if (!ok) return;
    if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      failure = std::string("libcurl initialisation failed: ") + api.easy_strerror(rc);
      return;
    }
  });
  if (!failure.empty() || !api.global_init)
    throw NetworkError(failure.empty() ? "libcurl unavailable" : failure);
  return api;
}

bool is_loopback_host(std::string host) {
  if (ascii_lower(host) == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // A zone index ("%25eth0") does not change what the address is.
    if (auto pct = host.find('%'); pct != std::string::npos) host.erase(pct);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
    return false;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

UrlParts url_parts(const CurlApi& api, const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> h(api.url(), api.url_cleanup);
  if (!h) throw std::bad_alloc();
  if (CURLUcode rc = api.url_set(h.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    throw ValueError("Invalid backend URL " + describe_text(url) + ": " + api.url_strerror(rc));
  auto part = [&](CURLUPart which) {
    char* out = nullptr;
    std::string value;
    if (api.url_get(h.get(), which, &out, 0) == CURLUE_OK && out) value = out;
    api.free(out);
    return value;
  };
  return {ascii_lower(part(CURLUPART_SCHEME)), part(CURLUPART_HOST)};
}

std::string transfer_error(const CurlApi& api, CURLcode rc, const char* errbuf) {
  if (errbuf && *errbuf) {
    std::string msg = errbuf;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    return msg;
  }
  return api.easy_strerror(rc);
}

// One HTTP exchange over a curl multi handle. The calling thread drives it
// until the answer's headers are in; then the reader thread alone drives it
// through read_chunk, while close() may come from any thread: it only sets a
// flag and wakes the poll. The handles are freed by the destructor, which
// runs on whichever thread lets go of the last share, so never under a
// thread that is still polling.
class CurlResponse : public StreamingResponse {
 public:
  CurlResponse(const CurlApi& api, const std::string& url, const std::vector<std::string>& headers,
               std::string body, bool direct)
      : api_(api), body_(std::move(body)) {
    easy_ = api_.easy_init();
    multi_ = api_.multi_init();
    if (!easy_ || !multi_) throw NetworkError("libcurl could not make a transfer");
    for (const auto& h : headers) {
      curl_slist* next = api_.slist_append(headers_, h.c_str());
      if (!next) throw std::bad_alloc();
      headers_ = next;
    }
    errbuf_[0] = '\0';
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body_.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_USERAGENT, (std::string("tessary-ops/") + CLIENT_VERSION).c_str());
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(BACKEND_TIMEOUT.count()));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Each call has its own connection.
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FRESH_CONNECT, 1L);
    // Trust as OpenSSL-based tools do: each variable replaces its own part of
    // the system store.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) set(CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) set(CURLOPT_CAPATH, dir);
    // A loopback host is reached directly, never through a proxy that would
    // see the key in the clear.
    if (direct) set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &CurlResponse::on_body);
    set(CURLOPT_WRITEDATA, this);
    if (CURLMcode mc = api_.multi_add_handle(multi_, easy_); mc != CURLM_OK)
      throw NetworkError(api_.multi_strerror(mc));
    added_ = true;
  }

  ~CurlResponse() override {
    if (added_) api_.multi_remove_handle(multi_, easy_);
    if (easy_) api_.easy_cleanup(easy_);
    if (multi_) api_.multi_cleanup(multi_);
    if (headers_) api_.slist_free_all(headers_);
  }

  CurlResponse(const CurlResponse&) = delete;
  CurlResponse& operator=(const CurlResponse&) = delete;

  // Sends the request and waits for the answer's headers; raises NetworkError
  // when the transfer fails before they are complete.
  void wait_for_headers() {
    last_data_ = std::chrono::steady_clock::now();
    while (!headers_done_) {
      if (finished_) {
        if (result_ != CURLE_OK) throw NetworkError(transfer_error(api_, result_, errbuf_));
        // libcurl may end a transfer whose connection closed inside the
        // header block without an error; that answer is incomplete.
        throw NetworkError("connection closed before the end of the response headers");
      }
      step([this] { return headers_done_; });
    }
  }

  long status() const { return status_; }

  // The header's value, duplicates joined by ", "; the name without case.
  std::optional<std::string> header(std::string_view name) const {
    const std::string wanted = ascii_lower(name);
    std::optional<std::string> value;
    for (const auto& [n, v] : response_headers_) {
      if (ascii_lower(n) != wanted) continue;
      value = value ? *value + ", " + v : v;
    }
    return value;
  }

  // The rest of the body, or its first `limit` bytes: a backend that sends
  // a body without end must not exhaust the memory.
  std::string read_all(std::size_t limit) {
    std::string all;
    while (auto chunk = read_chunk()) {
      all.append(*chunk, 0, std::min(chunk->size(), limit - all.size()));
      if (all.size() == limit) break;
    }
    return all;
  }

  std::optional<std::string> read_chunk() override {
    while (true) {
      if (closed_.load(std::memory_order_acquire)) throw NetworkError("the response was closed");
      if (!pending_.empty()) return std::exchange(pending_, std::string());
      if (finished_) {
        if (result_ != CURLE_OK) throw NetworkError(transfer_error(api_, result_, errbuf_));
        return std::nullopt;
      }
      step([this] { return !pending_.empty(); });
    }
  }

  void close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // Wakes a poll in progress, or the next one.
    if (CURLMcode mc = api_.multi_wakeup(multi_); mc != CURLM_OK)
      throw NetworkError(std::string("curl_multi_wakeup failed: ") + api_.multi_strerror(mc));
  }

 private:
  template <typename T>
  void set(CURLoption option, T value) {
    if (CURLcode rc = api_.easy_setopt(easy_, option, value); rc != CURLE_OK)
      throw NetworkError(std::string("libcurl refused an option: ") + api_.easy_strerror(rc));
  }

  // One round of the transfer: let curl work, then wait (bounded) for the
  // socket, a wake-up or curl's own timer.
  template <typename Done>
  void step(Done done) {
    int running = 0;
    if (CURLMcode mc = api_.multi_perform(multi_, &running); mc != CURLM_OK)
      throw NetworkError(std::string("curl_multi_perform failed: ") + api_.multi_strerror(mc));
    if (callback_failure_) std::rethrow_exception(std::exchange(callback_failure_, nullptr));
    int left = 0;
    while (CURLMsg* msg = api_.multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (finished_ || done()) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_data_ >= BACKEND_TIMEOUT)
      throw NetworkError("Read timed out: no data for " + std::to_string(BACKEND_TIMEOUT.count()) +
                         " seconds");
    if (closed_.load(std::memory_order_acquire)) return;
    auto wait = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1),
                                                              BACKEND_TIMEOUT - (now - last_data_));
    int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1;
    if (CURLMcode mc = api_.multi_poll(multi_, nullptr, 0, ms, nullptr); mc != CURLM_OK)
      throw NetworkError(std::string("curl_multi_poll failed: ") + api_.multi_strerror(mc));
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    size_t n = size * count;
    try {
      self->last_data_ = std::chrono::steady_clock::now();
      std::string line(data, n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.starts_with("HTTP/")) {
        // A new status line starts a new block (after an interim 1xx answer).
        self->response_headers_.clear();
        self->status_ = 0;
        if (auto sp = line.find(' '); sp != std::string::npos) {
          std::string code = line.substr(sp + 1, 3);
          if (code.size() == 3 &&
              std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
            self->status_ = std::stol(code);
        }
      } else if (line.empty()) {
        if (self->status_ >= 200) self->headers_done_ = true;
      } else if (auto colon = line.find(':'); colon != std::string::npos) {
        auto strip = [](std::string s) {
          std::size_t b = s.find_first_not_of(" \t");
          std::size_t e = s.find_last_not_of(" \t");
          return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        };
        self->response_headers_.emplace_back(decode_utf8_replace(strip(line.substr(0, colon))),
                                             decode_utf8_replace(strip(line.substr(colon + 1))));
      }
      return n;
    } catch (...) {
      self->callback_failure_ = std::current_exception();
      return 0;
    }
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    size_t n = size * count;
    try {
      self->last_data_ = std::chrono::steady_clock::now();
      // Body bytes only come after the headers, whatever the header
      // callback saw.
      self->headers_done_ = true;
      self->pending_.append(data, n);
      return n;
    } catch (...) {
      self->callback_failure_ = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  const CurlApi& api_;
  std::string body_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  char errbuf_[CURL_ERROR_SIZE];

  // Touched only by the thread that drives the transfer.
  std::vector<std::pair<std::string, std::string>> response_headers_;
  long status_ = 0;
  bool headers_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::string pending_;
  std::exception_ptr callback_failure_;
  std::chrono::steady_clock::time_point last_data_ = std::chrono::steady_clock::now();

  std::atomic<bool> closed_{false};
};

Json text_value(const Json& payload, const char* key) {
  if (!payload.is_object()) return Json();
  auto it = payload.find(key);
  return it == payload.end() ? Json() : *it;
}

}  // namespace

OpsRenderer::OpsRenderer(bool debug_console_, OpsTrace* trace_, std::FILE* out)
    : debug_console(debug_console_), trace(trace_), out_(out) {}

void OpsRenderer::write(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out_) != text.size())
    throw OSError(errno);
  if (std::fflush(out_) != 0) throw OSError(errno);
}

void OpsRenderer::on_delta(const Json& payload) {
  Json type = text_value(payload, "type");
  if (!type.is_string() || type.get_ref<const std::string&>() != "response.output_text") return;
  // A piece that is not a text is no assistant text: it is left out.
  Json piece = text_value(payload, "output_text");
  if (!piece.is_string()) return;
  const std::string& text = piece.get_ref<const std::string&>();
  if (text.empty()) return;
  _buf.push_back(text);
  if (debug_console) {
    std::string wrapped(color("conclusion"));
    wrapped += text;
    wrapped += color("standard");
    write(wrapped);
  } else {
    write(text);
  }
  _printed_any = true;
  _ends_with_nl = text.back() == '\n';
}

void OpsRenderer::on_final(const Json&) {
  if (_printed_any && !_ends_with_nl) write("\n");
  std::string joined;
  for (const auto& piece : _buf) joined += piece;
  std::size_t b = joined.find_first_not_of('\n');
  std::string final_text = b == std::string::npos
                               ? std::string()
                               : joined.substr(b, joined.find_last_not_of('\n') - b + 1);
  if (!final_text.empty() && trace) trace->on_ops_final(final_text);
}

std::string _resolve_backend_url(const std::string& base_url, const std::string& api_ver) {
  const CurlApi& api = curl_api();
  std::unique_ptr<CURLU, void (*)(CURLU*)> h(api.url(), api.url_cleanup);
  if (!h) throw std::bad_alloc();
  if (CURLUcode rc = api.url_set(h.get(), CURLUPART_URL, base_url.c_str(), 0); rc != CURLUE_OK)
    throw ValueError("Invalid backend URL " + describe_text(base_url) + ": " +
                     api.url_strerror(rc));
  // An empty reference is the base itself.
  if (!api_ver.empty()) {
    if (CURLUcode rc = api.url_set(h.get(), CURLUPART_URL, api_ver.c_str(), 0); rc != CURLUE_OK)
      throw ValueError("Invalid backend API version " + describe_text(api_ver) + ": " +
                       api.url_strerror(rc));
  }
  char* out = nullptr;
  if (CURLUcode rc = api.url_get(h.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK)
    throw ValueError("Invalid backend URL " + describe_text(base_url) + ": " +
                     api.url_strerror(rc));
  std::string url = out;
  api.free(out);
  return url;
}

BackendStreamResult call_ops_backend_stream(const std::string& base_url, const std::string& api_ver,
                                            const std::string& api_key, const Json& payload,
                                            bool debug_console, OpsTrace* trace, std::FILE* out) {
  const CurlApi& api = curl_api();
  std::string url = _resolve_backend_url(base_url, api_ver);
  UrlParts parts = url_parts(api, url);
  bool direct = false;
  if (parts.scheme == "http") {
    if (!is_loopback_host(parts.host))
      throw ValueError(
          "Refusing plain HTTP to " + describe_text(parts.host) +
          ": the API key would cross the network in the clear; use https:// or a loopback address");
    direct = true;
  }

  std::vector<std::string> headers = {
      "Content-Type: application/json",
      "Authorization: quellix-key " + api_key,
      "Accept: text/event-stream",
      // Large bodies go at once instead of waiting for "100 Continue".
      "Expect:",
  };
  auto resp = std::make_shared<CurlResponse>(api, url, headers, json_default(payload), direct);
  resp->wait_for_headers();

  std::optional<std::string> content_type = resp->header("Content-Type");
  if (!content_type || content_type->find("text/event-stream") == std::string::npos) {
    // What no event stream carries in one event is no error answer either;
    // a longer body is cut and then fails to parse.
    std::string body = decode_utf8_replace(resp->read_all(MAX_SSE_EVENT_BYTES));
    Json parsed;
    try {
      parsed = parse_json(body);
    } catch (const JSONDecodeError&) {
      Json error = {{"error",
                     {{"code", "Unexpected response (ct=" + content_type.value_or("") +
                                   ", status=" + std::to_string(resp->status()) + ")"}}}};
      throw OpsBackendError(describe(error));
    }
    throw OpsBackendError(text_form(parsed));
  }

  auto queue = std::make_shared<SSEQueue>();
  auto stop = std::make_shared<StopFlag>();
  SSEReaderThread reader(resp, queue, stop, SSE_DONE_MARKER);
  reader.start();

  std::optional<BackendStreamResult> result;
  std::exception_ptr failure;
  try {
    OpsRenderer renderer(debug_console, trace, out);
    result = process_sse_events(iter_sse_queue(queue, SSE_DONE_MARKER), &renderer);
  } catch (const SSEProcessingError& e) {
    failure = std::make_exception_ptr(OpsBackendError(e.message()));
  } catch (...) {
    failure = std::current_exception();
  }

  stop->set();
  try {
    resp->close();
  } catch (const std::exception& e) {
    logger().exception("ops backend_client: resp.close failed: " + describe_exception(e));
  }
  try {
    // A reader still blocked after the wait is left behind; it holds its
    // own share of the response and never keeps the process alive.
    reader.join(READER_JOIN_TIMEOUT);
  } catch (const std::exception& e) {
    logger().exception("ops backend_client: reader.join failed: " + describe_exception(e));
  }

  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tessary::ops
