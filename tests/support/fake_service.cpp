/*
 * Runs an HTTPS server on a background thread and answers requests from scripts that the test
 * sets. A worker enters serve, which records the request and picks an answer under Impl's mutex,
 * then runs handlers and delays outside it. Once the answer is written, after_answer can park the
 * worker so that close_idle_connection can end the idle link in a chosen way. Certificates, keys
 * and revocation lists are made with OpenSSL at run time, and one CA serves the whole process.
 * Shutdown stops the server, ends the links still open, then joins the thread.
 */
#include "support/fake_service.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "json/map.hpp"
#include "json/parse.hpp"
#include "session/http/endpoint.hpp"

namespace veltrom::test {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char above 0x7F can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("fake service: ") + what); }

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

// The context names issuer and subject so that values such as "hash" and "keyid" can be computed
// from the two certificates; the subject's public key must therefore be set before this is called.
// X509_add_ext stores a copy, so the extension made here is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate, and issuer_key must then be the certificate's own
// key. Throws on failure, so the result is not null.
Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert cert(X509_new());
  if (!cert) fail("certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a slightly slow clock still accepts it, until 60 * 60 * 24 * 30 =
  // 2,592,000 seconds (30 days) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Veltrom tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // The subject name must be filled in by now: for a self-signed certificate the issuer name is
  // copied from it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the host they connect to against these names; base_url uses the numeric
    // address, so the IP entry is the one that counts there.
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Taken from the signer's subject key identifier, which the CA branch adds, so the signer must
    // have been made with `ca` true.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) fail("signing");
  return cert;
}

// The PEM text that `write` puts into a memory BIO; `what` names it in the failure.
template <typename Write>
std::string pem_text(const char* what, Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || write(bio) <= 0) {
    // fail does not return, so the BIO has to be released first; BIO_free accepts null.
    BIO_free(bio);
    fail(what);
  }
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before the BIO is freed.
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string to_pem(X509* cert) {
  return pem_text("certificate PEM", [cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
}

// One CA and one server certificate (127.0.0.1, localhost) per process, created on first use.
struct TestPki {
  Key ca_key;
  Cert ca_cert;
  Key server_key;
  Cert server_cert;
  std::string ca_pem;
  std::filesystem::path ca_file;

  // The order matters: the CA must exist before it can issue the server certificate, and its PEM
  // text before the file can be written.
  TestPki() {
    ca_key = new_key();
    ca_cert = new_cert(ca_key.get(), "Veltrom test CA", nullptr, ca_key.get(), 1, true);
    server_key = new_key();
    server_cert = new_cert(server_key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(), 2, false);
    ca_pem = to_pem(ca_cert.get());
    // The process id keeps test programs that run side by side from overwriting each other's file.
    ca_file = std::filesystem::temp_directory_path() / ("veltrom-test-ca-" + std::to_string(::getpid()) + ".pem");
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before anyone can ask for its path.
    std::ofstream(ca_file, std::ios::binary | std::ios::trunc) << ca_pem;
  }
  ~TestPki() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(ca_file, ec);
  }
};

// The static is built once even when several threads ask first at the same time, and its
// destructor removes the CA file at normal program exit.
TestPki& pki() {
  static TestPki instance;
  return instance;
}

using RouteKey = std::pair<std::string, std::string>;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // serve stores header names in lower case, so lowering the wanted name is enough for a
  // case-insensitive match.
  std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

// Goes through text and the program's own parser, so the tree is built just as it would be from a
// reply body. Throws when that parser rejects the text.
json::Value as_tree(const nlohmann::json& j) {
  auto v = json::parse(j.dump());
  if (!v) throw std::runtime_error("as_tree: " + v.error().text());
  json::to_map_form(*v);
  return std::move(*v);
}

// The last argument turns exceptions off, so a body that is not JSON yields a discarded value
// instead of a throw.
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::status_only(int status) {
  Reply r;
  r.status = status;
  // The default type is application/json; serve sets content when either body or type is
  // non-empty, so both must be empty here.
  r.content_type.clear();
  return r;
}

Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

Reply& Reply::with_header(std::string name, std::string value) {
  // Appends without looking for the name, so adding one name twice keeps both entries.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::cut_body_after(std::size_t bytes) {
  cut_after = bytes;
  return *this;
}

Reply& Reply::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

// `mutex` guards the log, the scripts, the connection map and the idle-hold state. It is not
// recursive, so scripted handlers are run without it. `port` is written before the server thread
// starts and can be read without the lock.
struct FakeService::Impl {
  httplib::SSLServer server{pki().server_cert.get(), pki().server_key.get()};
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::vector<RecordedRequest> log;
  std::map<RouteKey, Handler> standing;
  // A drained queue stays in the map as an empty deque, which is why serve tests for emptiness as
  // well as presence.
  std::map<RouteKey, std::deque<Reply>> queued;
  Handler fallback;
  std::map<int, int> connections;  // socket -> client port, to end kept-alive links on shutdown

  // A connection held between requests: its worker waits for its next request or for `wake`.
  struct Held {
    int wake = -1;  // an eventfd
    // Empty until close_idle_connection sets it; tells the woken worker that it is to end the
    // connection and how.
    std::optional<IdleClose> close;
  };
  bool hold_idle = false;
  std::map<int, Held> held;      // by client port
  // Lets close_idle_connection tell a connection that its order ended from one that left `held`
  // for another reason, such as a new request.
  std::vector<int> idle_closed;  // client ports
  std::condition_variable held_changed;

  // Called by the server on the connection's worker once an answer has been written.
  void after_answer(const httplib::Request& req) {
    if (!req.ssl) return;
    const int port = req.remote_port;
    const int fd = SSL_get_fd(req.ssl);
    int wake = -1;
    {
      std::lock_guard lock(mutex);
      if (!hold_idle) return;
      wake = ::eventfd(0, EFD_CLOEXEC);
      if (wake < 0) fail("eventfd");
      held[port] = Held{wake, std::nullopt};
      std::erase(idle_closed, port);  // an earlier connection from the same port
    }
    held_changed.notify_all();
    // Wakes when the client sends or closes, or when close_idle_connection writes to the eventfd.
    std::array<pollfd, 2> waits{pollfd{fd, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    ::poll(waits.data(), waits.size(), 30'000);  // the server's own idle time-out
    // The entry is erased and the eventfd closed under the same lock under which
    // close_idle_connection writes to it, so a write cannot hit a closed or reused descriptor.
    std::unique_lock lock(mutex);
    const std::optional<IdleClose> close = held[port].close;
    held.erase(port);
    ::close(wake);
    // Activity on the connection wins over an order to close: a request that has just arrived is
    // left for the server, the port is not listed, and close_idle_connection returns false at its
    // deadline.
    if (waits[0].revents == 0 && close) {
      // The server hands handlers the connection read-only; this is the connection's own worker.
      end_connection(const_cast<SSL*>(req.ssl), fd, *close);
      idle_closed.push_back(port);
    }
    lock.unlock();
    held_changed.notify_all();
  }

  // Closes the connection's socket while the server still holds its descriptor: the descriptor
  // then names a socket whose other end is closed, the server reads the end of the stream on it
  // and ends the connection as one that the client closed.
  static void end_connection(SSL* ssl, int fd, IdleClose how) {
    if (how == IdleClose::Notify) SSL_shutdown(ssl);
    if (how == IdleClose::Reset) {
      // Lingering switched on with a time of 0 makes the close of the socket send a reset instead
      // of an orderly end. The dup3 below does that closing.
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    std::array<int, 2> ended{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ended.data()) != 0) fail("idle close");
    // dup3 closes the old socket and puts the new one under the same number in one step, so no
    // other thread can be given that number in between.
    const bool replaced = ::dup3(ended[0], fd, O_CLOEXEC) == fd;
    ::close(ended[0]);
    ::close(ended[1]);
    if (!replaced) fail("idle close");
  }

  // Reads a request's content as it arrives, so that the parts of a multipart body keep the
  // order in which they were sent.
  static void read_content(const httplib::Request& req, const httplib::ContentReader& reader, RecordedRequest& rec) {
    if (req.is_multipart_form_data()) {
      reader(
          [&rec](const httplib::MultipartFormData& header) {
            // Starts a new part; the content callback below appends to the last one, so this must
            // run before a part's data arrives. Data may come in several pieces.
            rec.parts.push_back(RecordedPart{header.name, header.filename, header.content_type, {}});
            return true;
          },
          [&rec](const char* data, std::size_t size) {
            rec.parts.back().data.append(data, size);
            return true;
          });
    } else {
      reader([&rec](const char* data, std::size_t size) {
        rec.body.append(data, size);
        return true;
      });
    }
  }

  // Records the request, picks its answer, then waits, drops, cuts or sends as the reply says.
  // `content` is null for routes where httplib has already read the body into `req.body`.
  void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* content = nullptr) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    // Splits at the first "?": "/a?b=c?d" gives path "/a" and query "b=c?d". Without one, `q` is
    // npos and the path is the whole target.
    auto q = rec.target.find('?');
    rec.path = rec.target.substr(0, q);
    rec.query = q == std::string::npos ? std::string() : rec.target.substr(q + 1);
    for (const auto& [key, value] : req.headers) {
      // httplib adds these itself; they were not sent by the client.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      rec.headers.emplace_back(lower(key), value);
    }
    if (content != nullptr) {
      read_content(req, *content, rec);
    } else {
      rec.body = req.body;
    }
    rec.client_port = req.remote_port;

    std::optional<Reply> reply;
    Handler handler;
    {
      std::lock_guard lock(mutex);
      // Logged before the handler and the delay run, so a test can see a request whose answer is
      // still pending. A copy is stored because the handler still needs `rec`.
      log.push_back(rec);
      if (req.ssl) connections[SSL_get_fd(req.ssl)] = req.remote_port;
      RouteKey key{rec.method, rec.path};
      // One-shot replies come first, then the standing handler, then the fallback. Two replies
      // queued for a route answer its first two requests, and the third reaches the standing
      // handler.
      if (auto it = queued.find(key); it != queued.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      } else if (auto st = standing.find(key); st != standing.end()) {
        handler = st->second;
      } else {
        handler = fallback;
      }
    }
    if (!reply) {
      // Runs without the mutex, so a handler may itself call on, enqueue or requests, and a slow
      // one does not hold up other workers.
      reply = handler ? handler(rec) : Reply::json(404, {{"message", "no scripted answer"}});
    }
    if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
    if (reply->drop && req.ssl) {
      // The server's write of its answer then fails, and it closes the connection.
      ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
      return;
    }
    res.status = reply->status;
    for (const auto& [name, value] : reply->headers) res.set_header(name, value);
    if (reply->cut_after) {
      // The provider is called after serve has returned and `reply` is gone, so the body is shared
      // with the lambda.
      auto body = std::make_shared<std::string>(reply->body);
      std::size_t cut = std::min(*reply->cut_after, body->size());
      // Announces the full size but stops early. With a 10-byte body cut after 4, the length sent
      // is 10, the first call writes 4 bytes, and the next, at offset 4, returns false, which
      // makes httplib give up the connection.
      res.set_content_provider(body->size(), reply->content_type,
                               [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;
                                 return sink.write(body->data() + offset, cut - offset);
                               });
    } else if (!reply->body.empty() || !reply->content_type.empty()) {
      res.set_content(reply->body, reply->content_type);
    }
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  // A client that hangs up (or a dropped connection) must fail the server's write, not end the
  // test program.
  ::signal(SIGPIPE, SIG_IGN);
  auto& srv = impl_->server;
  if (!srv.is_valid()) fail("server set-up");
  // A kept-alive connection occupies a worker for as long as it lasts, also while after_answer
  // holds it, so 64 is the number of connections that can be served at once.
  srv.new_task_queue = [] { return new httplib::ThreadPool(64); };
  srv.set_tcp_nodelay(true);
  // High enough that a connection is not ended for the number of its requests; the idle limit
  // below matches the 30,000 ms wait in after_answer.
  srv.set_keep_alive_max_count(1000000);
  srv.set_keep_alive_timeout(30);
  srv.set_read_timeout(std::chrono::seconds(30));
  srv.set_write_timeout(std::chrono::seconds(30));
  srv.set_payload_max_length(64u << 20);
  // The logger runs on the connection's worker, which cannot go on to the next request until it
  // returns; that is what lets after_answer hold the connection.
  srv.set_logger([this](const httplib::Request& req, const httplib::Response&) { impl_->after_answer(req); });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
  // Every path goes to serve, which does the exact matching by method and path itself.
  const char* any = "/.*";
  srv.Get(any, handler);
  srv.Post(any, handler);
  srv.Put(any, handler);
  srv.Patch(any, handler);
  srv.Delete(any, handler);
  srv.Options(any, handler);
  // Requests with content: read through a content reader (keeps the order of multipart parts).
  auto reading = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    impl_->serve(req, res, &reader);
  };
  srv.Post(any, reading);
  srv.Put(any, reading);
  srv.Patch(any, reading);
  srv.Delete(any, reading);
  // Binding here, before the thread starts, makes the port known and reports a failure to the
  // caller.
  impl_->port = srv.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) fail("bind");
  // The loop that follows waits for the server to run, so that clients can connect once the
  // constructor returns and stop() in the destructor finds a running server.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

namespace {

// Returns the peer's or the local port, or -1 for a closed descriptor or one that is not IPv4,
// such as the local socket end_connection puts in place.
int sock_port(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0 || addr.sin_family != AF_INET) return -1;
  return ntohs(addr.sin_port);
}

}  // namespace

FakeService::~FakeService() {
  impl_->server.stop();
  // Connections that clients keep alive would hold the server's workers until their idle
  // time-out; end the ones that are still ours.
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [fd, client_port] : impl_->connections) {
      // A recorded descriptor may since have been closed and its number reused, so both ports must
      // still match. shutdown leaves the descriptor open for its worker, whose pending read or
      // poll then returns.
      if (sock_port(fd, false) == impl_->port && sock_port(fd, true) == client_port) ::shutdown(fd, SHUT_RDWR);
    }
  }
  // The workers use impl_, so the thread must have finished before the members are destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeService::port() const { return impl_->port; }

std::string FakeService::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

void FakeService::on(std::string method, std::string path, Reply reply) {
  // Wraps the fixed reply in a handler that returns a fresh copy for each request; the explicit
  // Handler selects the other overload.
  on(std::move(method), std::move(path), Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void FakeService::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier standing answer for the route; replies already queued still go first.
  impl_->standing[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeService::on_any(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

void FakeService::enqueue(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queued[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void FakeService::hold_idle_connections() {
  std::lock_guard lock(impl_->mutex);
  // after_answer reads this when an answer has been written, so set it before sending the request
  // whose connection is to be held.
  impl_->hold_idle = true;
}

bool FakeService::close_idle_connection(int client_port, IdleClose how) {
  // One deadline covers both waits, so the call takes about 10 s at most in total.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_lock lock(impl_->mutex);
  if (!impl_->held_changed.wait_until(lock, deadline, [&] { return impl_->held.contains(client_port); })) return false;
  Impl::Held& h = impl_->held[client_port];
  // Stored before the wake-up; the worker then needs the mutex to read it, which it gets when the
  // last wait releases it. `h` must not be used after that, since the worker erases the entry.
  h.close = how;
  // An eventfd takes its value as exactly 8 bytes; any non-zero count makes it readable and ends
  // the worker's poll.
  const std::uint64_t one = 1;
  if (::write(h.wake, &one, sizeof one) != sizeof one) return false;
  return impl_->held_changed.wait_until(
      lock, deadline, [&] { return std::ranges::find(impl_->idle_closed, client_port) != impl_->idle_closed.end(); });
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can go through it while further requests arrive.
  return impl_->log;
}

std::size_t FakeService::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const RecordedRequest& r) {
    // Compares the path without its query, so "/a?x=1" counts for "/a".
    return r.method == method && r.path == path;
  }));
}

std::size_t FakeService::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void FakeService::use_as_api() const {
  session::http::set_api_base_url(base_url());
  // value() throws if the CA text is rejected, so a bad set-up shows here and not in a later
  // request.
  session::http::set_trust_anchors(session::http::checked_trust_anchors(ca_pem()).value());
}

const std::string& FakeService::ca_pem() { return pki().ca_pem; }

const std::filesystem::path& FakeService::ca_file() { return pki().ca_file; }

std::string FakeService::new_key_pem() {
  const Key key = new_key();
  return pem_text("private key PEM", [&key](BIO* bio) {
    // The null cipher leaves the key unencrypted, so no passphrase is needed to read it.
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

namespace {

// The one key of the roots other_roots_pem makes.
EVP_PKEY* other_roots_key() {
  static const Key key = new_key();
  return key.get();
}

}  // namespace

std::string FakeService::other_roots_pem(std::size_t count) {
  std::string pem;
  for (std::size_t i = 1; i <= count; ++i) {
    const std::string name = "Veltrom test root " + std::to_string(i);
    // Self-signed: the one key is both subject and signer. The number goes into name and serial,
    // so root 3 is "Veltrom test root 3" with serial 3. A count of 0 gives empty text.
    const Cert cert = new_cert(other_roots_key(), name.c_str(), nullptr, other_roots_key(), static_cast<long>(i), true);
    pem += to_pem(cert.get());
  }
  return pem;
}

std::string FakeService::revocation_lists_pem(std::size_t count) {
  std::string pem;
  for (std::size_t i = 1; i <= count; ++i) {
    const std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
    const std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> issuer(X509_NAME_new(), X509_NAME_free);
    const std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> now(X509_gmtime_adj(nullptr, 0), ASN1_TIME_free);
    if (!crl || !issuer || !now) fail("revocation list");
    // A list is matched to its issuer by name, so organisation and common name must stay the same,
    // in the same order, as those new_cert gives the roots.
    const std::string name = "Veltrom test root " + std::to_string(i);
    X509_NAME_add_entry_by_txt(issuer.get(), "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Veltrom tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(issuer.get(), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                               -1, -1, 0);
    // Counted from zero as well: 1 means a version 2 list.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), issuer.get());
    X509_CRL_set1_lastUpdate(crl.get(), now.get());
    if (X509_CRL_sign(crl.get(), other_roots_key(), EVP_sha256()) == 0) fail("signing a revocation list");
    pem += pem_text("revocation list PEM", [&crl](BIO* bio) { return PEM_write_bio_X509_CRL(bio, crl.get()); });
  }
  return pem;
}

std::string FakeService::unreadable_key_pem() {
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free once
  // the bytes are copied.
  const int len = i2d_X509(pki().ca_cert.get(), &der);
  if (len <= 0) fail("certificate DER");
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  // The P-256 key is a BIT STRING of 66 bytes holding an uncompressed point (form 04); no point
  // has the form 05.
  const std::size_t at = bytes.find(std::string("\x03\x42\x00\x04", 4));
  if (at == std::string::npos) fail("certificate key");
  // Overwrites the form byte, the fourth of the pattern. The length stays the same, so the
  // surrounding DER structure still parses.
  bytes[at + 3] = '\x05';
  return pem_text("certificate PEM", [&bytes](BIO* bio) {
    // Encodes the bytes as they are, without parsing them as a certificate, so the altered key
    // passes through.
    return PEM_write_bio(bio, "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<long>(bytes.size()));
  });
}

}  // namespace veltrom::test
