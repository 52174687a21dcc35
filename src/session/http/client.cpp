#include "session/http/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include "session/http/endpoint.hpp"
#include "session/http/kept_connection.hpp"
#include "session/text.hpp"
#include "text/percent_encoding.hpp"

namespace veltrom::session::http {

using core::CommandError;

namespace {

constexpr std::size_t kMaxIdleHandles = 32;
constexpr const char* kNoAnswer = "Empty reply from server";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Header values may hold no control character but tab.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  }
  return true;
}

std::string describe(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  if (errbuf && errbuf[0]) {
    text += ": ";
    text += errbuf;
  }
  return text;
}

std::string detail_of(CURLcode code, const char* errbuf) {
  return errbuf && errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

// Sets the options of one exchange and keeps the first one that libcurl refuses (a value out of
// its range, a CA text over its size limit, no memory for a copy): an exchange never goes out
// without a setting it was given.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : handle_(handle) {}

  template <typename T>
  void operator()(CURLoption option, T value) {
    if (refused_ != CURLE_OK) return;
    if (const CURLcode rc = curl_easy_setopt(handle_, option, value); rc != CURLE_OK) {
      refused_ = rc;
      option_ = option;
    }
  }

  // "libcurl refused the option CAINFO_BLOB: <libcurl's text>" for the first refusal, or none.
  std::optional<std::string> refusal() const {
    if (refused_ == CURLE_OK) return std::nullopt;
    const curl_easyoption* known = curl_easy_option_by_id(option_);
    const std::string name = known != nullptr ? std::string(known->name) : std::to_string(option_);
    return "libcurl refused the option " + name + ": " + curl_easy_strerror(refused_);
  }

 private:
  CURL* handle_;
  CURLcode refused_ = CURLE_OK;
  CURLoption option_{};
};

struct Exchange {
  HttpResponse response;
  std::size_t max_body = 0;
  const std::function<bool(const HttpResponse&)>* accept_head = nullptr;
  const std::function<bool(std::string_view)>* body_sink = nullptr;
  std::size_t received = 0;
  bool too_large = false;
  bool head_complete = false;
  bool head_refused = false;
  long head_status = 0;
};

// Room for the announced body, within the caller's limit (the limit itself is enforced while
// the body arrives, whatever the header says).
void reserve_announced(Exchange& ex) {
  auto length = ex.response.header("Content-Length");
  if (!length) return;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  if (ec == std::errc() && end == length->data() + length->size() && n <= ex.max_body) ex.response.body.reserve(n);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head: the one before was interim or a redirect that is being followed.
    ex.response.headers.clear();
    ex.head_status = 0;
    ex.head_complete = false;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), ex.head_status);
    }
  } else if (line.empty()) {
    if (ex.head_status >= 200 && !ex.head_complete) {
      ex.head_complete = true;
      ex.response.status = static_cast<std::uint16_t>(ex.head_status > 65535 ? 0 : ex.head_status);
      if (ex.accept_head && *ex.accept_head && !(*ex.accept_head)(ex.response)) {
        ex.head_refused = true;
        return 0;  // ends the transfer before the body
      }
      reserve_announced(ex);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex.response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::size_t len = size * n;
  if (ex.received + len > ex.max_body) {
    ex.too_large = true;
    return 0;  // ends the transfer
  }
  ex.received += len;
  if (ex.body_sink && *ex.body_sink) return (*ex.body_sink)(std::string_view(data, len)) ? len : 0;
  ex.response.body.append(data, len);
  return len;
}

// libcurl sends a request once more on a fresh connection when the kept-alive one it was sent on
// closes before any answer arrived. The service may have read and carried out the first copy, so
// only a GET is sent again; any other request fails as the first copy did.
//
// A kept-alive connection that is not clean when a request is about to go out on it (input
// waiting, which on an idle connection can only be the service closing it: a TLS close_notify,
// the end of the stream, an error) is not used: libcurl 7.88 takes one with an unread
// close_notify for alive and would write the request into it. The exchange is then abandoned
// before anything is written, which closes that connection, and made once more on a fresh one.
struct Deliveries {
  bool once_only = false;
  bool check_kept = true;                         // kept-alive connections are checked first
  std::vector<curl_socket_t>* sockets = nullptr;  // the handle's open sockets
  int opened = 0;                                 // connections opened since a request last went out
  int sent = 0;
  bool held_back = false;
  bool unclean = false;  // a kept-alive connection was found not clean; nothing went out on it
};

bool hold_back(Deliveries& d) {
  if (d.once_only && d.sent > 0) {
    d.held_back = true;
    return true;
  }
  return false;
}

// Called with each connection about to carry the request.
int on_prereq(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
  auto& d = *static_cast<Deliveries*>(user);
  if (hold_back(d)) return CURL_PREREQFUNC_ABORT;
  const bool kept = d.opened == 0;
  d.opened = 0;
  if (kept && d.check_kept &&
      !kept_connection_clean(*d.sockets, local_ip ? local_ip : "", local_port, remote_ip ? remote_ip : "",
                             remote_port)) {
    d.unclean = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ++d.sent;
  return CURL_PREREQFUNC_OK;
}

// Called for each new connection: none is opened for a copy that will not be sent.
curl_socket_t on_open_socket(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto& d = *static_cast<Deliveries*>(user);
  if (hold_back(d)) return CURL_SOCKET_BAD;
  curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s != CURL_SOCKET_BAD) {
    d.sockets->push_back(s);
    ++d.opened;
  }
  return s;
}

// Called for each socket libcurl closes, in whichever exchange of the handle that happens.
int on_close_socket(void* user, curl_socket_t s) {
  std::erase(*static_cast<std::vector<curl_socket_t>*>(user), s);
  return ::close(s);
}

// An easy handle and the open sockets of the connections it keeps. libcurl 7.88 does not name the
// connection's socket while a request is about to go out (CURLINFO_ACTIVESOCKET names only the
// connection that a finished exchange left), so the handle keeps the list itself, and a request
// finds its connection there by its two ends.
struct PooledHandle {
  CURL* curl = curl_easy_init();
  std::vector<curl_socket_t> sockets;

  PooledHandle() = default;
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;
  // Closes the connections, through on_close_socket: `sockets` is still there.
  ~PooledHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

struct CurluDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Bytes handed to a multipart part without a copy.
struct BorrowedBytes {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;

  static size_t read(char* buffer, size_t size, size_t n, void* arg) {
    auto& b = *static_cast<BorrowedBytes*>(arg);
    std::size_t len = std::min(size * n, b.bytes.size() - b.pos);
    std::memcpy(buffer, b.bytes.data() + b.pos, len);
    b.pos += len;
    return len;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto& b = *static_cast<BorrowedBytes*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > b.bytes.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    b.pos = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

}  // namespace

std::string_view method_name(Method method) noexcept {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

std::expected<Method, CommandError> parse_http_method(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  // Full case mapping: "ſ" becomes "S", "ﬅ" becomes "ST". No method is longer than 64 bytes.
  std::string upper = trimmed.size() <= 64 ? text::upper_full(trimmed) : std::string();
  if (upper == "GET") return Method::Get;
  if (upper == "POST") return Method::Post;
  if (upper == "PUT") return Method::Put;
  if (upper == "PATCH") return Method::Patch;
  if (upper == "DELETE") return Method::Delete;
  return std::unexpected(CommandError::invalid_input("unsupported HTTP method"));
}

HttpRequest with_authorization_header(HttpRequest request, std::string value) {
  for (auto& [name, v] : request.headers) {
    if (iequals(name, "Authorization")) {
      v = std::move(value);
      return request;
    }
  }
  request.headers.emplace_back("Authorization", std::move(value));
  return request;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  std::chrono::milliseconds timeout{};
  std::string anchors;  // referenced, not copied, by every handle
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<PooledHandle>> idle;

  ~Impl() {
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  std::unique_ptr<PooledHandle> acquire() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return std::make_unique<PooledHandle>();
  }

  // A handle beyond the pool's size is cleaned up once the lock is released.
  void release(std::unique_ptr<PooledHandle> h) {
    std::lock_guard lock(pool_mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  // The settings every exchange of this client has.
  void apply_fixed(CURL* h, OptionSetter& set, char* errbuf) {
    curl_easy_reset(h);
    set(CURLOPT_SHARE, share);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Only the configured anchors: no system bundle, no system folder.
    set(CURLOPT_CAINFO, nullptr);
    set(CURLOPT_CAPATH, nullptr);
    curl_blob blob{anchors.data(), anchors.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

std::chrono::milliseconds HttpClient::timeout() const noexcept { return impl_->timeout; }

std::expected<std::shared_ptr<HttpClient>, std::string> build_http_client(std::chrono::milliseconds timeout) {
  global_init();
  auto impl = std::make_unique<HttpClient::Impl>();
  impl->timeout = timeout;
  impl->anchors = trust_anchors().pem();  // checked where it came in
  impl->share = curl_share_init();
  if (!impl->share) return std::unexpected(std::string("cannot create the connection share"));
  const bool shared = curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &HttpClient::Impl::lock) == CURLSHE_OK &&
                      curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &HttpClient::Impl::unlock) == CURLSHE_OK &&
                      curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get()) == CURLSHE_OK &&
                      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!shared) return std::unexpected(std::string("libcurl refused a setting of the connection share"));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

std::expected<HttpResponse, ExchangeError> HttpClient::perform(const HttpRequest& request, std::size_t max_body_bytes) {
  auto send_error = [](const std::string& text) {
    return std::unexpected(ExchangeError{ExchangeError::Kind::Send, text, text});
  };

  std::unique_ptr<CURLU, CurluDeleter> url(curl_url());
  if (!url) return send_error("out of memory");
  std::string encoded = text::percent_encode_non_ascii(request.url);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, encoded.c_str(), CURLU_PATH_AS_IS); rc != CURLUE_OK) {
    return send_error(std::string("invalid URL: ") + curl_url_strerror(rc));
  }

  bool has_content_type = false;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto append = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) return send_error("invalid HTTP header name");
    if (!valid_header_value(value)) return send_error("invalid HTTP header value");
    has_content_type = has_content_type || iequals(name, "Content-Type");
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    if (!append(line)) return send_error("out of memory");
  }
  // No "Expect: 100-continue" round trip; no content type libcurl would make up.
  append("Expect:");
  if (!has_content_type && request.form.empty()) append("Content-Type:");

  std::unique_ptr<PooledHandle> handle = impl_->acquire();
  CURL* h = handle->curl;
  if (!h) return send_error("out of memory");
  char errbuf[CURL_ERROR_SIZE] = {};
  OptionSetter set(h);
  impl_->apply_fixed(h, set, errbuf);
  // What the request asks for itself.
  if (request.max_redirects > 0) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, request.max_redirects);
  }
  curl_blob anchors{};
  if (request.trust_anchors) {
    anchors =
        curl_blob{const_cast<char*>(request.trust_anchors->data()), request.trust_anchors->size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &anchors);
  }
  if (request.stall_limit) {
    set(CURLOPT_TIMEOUT_MS, 0L);
    set(CURLOPT_CONNECTTIMEOUT, 30L);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit->count()));
  }
  set(CURLOPT_CURLU, url.get());
  set(CURLOPT_HTTPHEADER, headers.get());

  const std::string method(method_name(request.method));
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::vector<BorrowedBytes> borrowed;  // read by the parts during the exchange
  borrowed.reserve(request.form.size());
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(h));
    bool built = mime != nullptr;
    for (const auto& part : request.form) {
      if (!built) break;
      curl_mimepart* p = curl_mime_addpart(mime.get());
      built = p != nullptr && curl_mime_name(p, part.name.c_str()) == CURLE_OK;
      if (built && part.borrowed) {
        auto& source = borrowed.emplace_back(BorrowedBytes{*part.borrowed});
        built = curl_mime_data_cb(p, static_cast<curl_off_t>(part.borrowed->size()), &BorrowedBytes::read,
                                  &BorrowedBytes::seek, nullptr, &source) == CURLE_OK;
      } else if (built) {
        built = curl_mime_data(p, part.data.data(), part.data.size()) == CURLE_OK;
      }
      if (built && part.filename) built = curl_mime_filename(p, part.filename->c_str()) == CURLE_OK;
      if (built && part.content_type) built = curl_mime_type(p, part.content_type->c_str()) == CURLE_OK;
    }
    if (!built) {
      impl_->release(std::move(handle));
      return send_error("cannot build the multipart body");
    }
    // Quotes and backslashes in names and file names are escaped with a backslash.
    set(CURLOPT_MIME_OPTIONS, static_cast<long>(CURLMIMEOPT_FORMESCAPE));
    set(CURLOPT_MIMEPOST, mime.get());
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->data());
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.method == Method::Get) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == Method::Delete) {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    // POST, PUT and PATCH without content say so with "Content-Length: 0".
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Exchange ex;
  ex.max_body = max_body_bytes;
  ex.accept_head = &request.accept_head;
  ex.body_sink = &request.body_sink;
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &ex);
  Deliveries deliveries{.once_only = request.method != Method::Get, .sockets = &handle->sockets};
  set(CURLOPT_PREREQFUNCTION, on_prereq);
  set(CURLOPT_PREREQDATA, &deliveries);
  set(CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, &deliveries);
  // Each connection keeps these for its whole life, beyond this exchange.
  set(CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, &handle->sockets);

  // A setting that libcurl refused fails the exchange before anything goes out.
  const std::optional<std::string> refused = set.refusal();
  CURLcode rc = CURLE_OK;
  if (!refused) {
    rc = curl_easy_perform(h);
    if (deliveries.unclean) {
      // Nothing went out, and the connection that was not clean is closed: once more, on a
      // fresh connection.
      deliveries.unclean = false;
      deliveries.check_kept = false;
      errbuf[0] = '\0';
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);  // a switch: never refused
      rc = curl_easy_perform(h);
    }
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::string failure = rc == CURLE_OK ? std::string() : describe(rc, errbuf);
  std::string detail = rc == CURLE_OK ? std::string() : detail_of(rc, errbuf);
  // The handle keeps its connection for the next exchange; drop what points at this call
  // (clearing a pointer is never refused).
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  impl_->release(std::move(handle));

  if (refused) return send_error(*refused);
  if (ex.head_refused) {
    ex.response.body.clear();
    return std::move(ex.response);
  }
  if (ex.too_large) {
    return std::unexpected(ExchangeError{ExchangeError::Kind::TooLarge, "response too large", "response too large"});
  }
  if (deliveries.held_back) {
    // What a fresh connection closed the same way reports.
    return std::unexpected(
        ExchangeError{ExchangeError::Kind::Send, describe(CURLE_GOT_NOTHING, kNoAnswer), std::string(kNoAnswer)});
  }
  if (rc != CURLE_OK) {
    return std::unexpected(ExchangeError{ex.head_complete ? ExchangeError::Kind::Read : ExchangeError::Kind::Send,
                                         std::move(failure), std::move(detail)});
  }
  ex.response.status = static_cast<std::uint16_t>(status < 0 || status > 65535 ? 0 : status);
  return std::move(ex.response);
}

HttpClientCell::HttpClientCell() : builder_(build_http_client) {}
HttpClientCell::HttpClientCell(Builder builder) : builder_(std::move(builder)) {}

std::expected<std::shared_ptr<HttpClient>, CommandError> HttpClientCell::get(std::chrono::milliseconds timeout) {
  std::call_once(once_, [&] {
    auto built = builder_(timeout);
    if (built) {
      client_ = std::move(*built);
    } else {
      failure_ = std::move(built.error());
    }
  });
  if (client_) return client_;
  return std::unexpected(CommandError::internal("http client: " + failure_));
}

HttpClientCell& json_client_cell() {
  static HttpClientCell cell;
  return cell;
}

HttpClientCell& transfer_client_cell() {
  static HttpClientCell cell;
  return cell;
}

std::expected<std::shared_ptr<HttpClient>, CommandError> shared_http_client(HttpClientCell& cell,
                                                                            std::chrono::milliseconds timeout) {
  return cell.get(timeout);
}

std::string api_url(std::string_view path) {
  std::string url = api_base_url();
  url += path;
  return url;
}

}  // namespace veltrom::session::http
