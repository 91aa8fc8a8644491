// Loopback stand-ins for the internet, for every test that fetches: a TLS
// server with a test CA made at run time, answering with scripted replies
// (statuses, redirects, gzip bodies, slow, stalled and oversized bodies),
// and a CONNECT proxy. The client reaches them through its test options
// (the CA file and host:443 -> 127.0.0.1:port mappings), so URLs keep their
// real form and admission runs as it does for real hosts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/hosts.hpp"
#include "net/http.hpp"
#include "support/testutil.hpp"

namespace orvn::test {

// ---------------------------------------------------------------------------
// Certificates

namespace tls_detail {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// Throwing lets the constructors that call this give up halfway; the unique_ptr aliases above then
// release whatever OpenSSL objects already exist.
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The public key of `cert`, and for the authority identifier the key identifier of `issuer`, must
// be in place before the call, because OpenSSL computes "hash" and "keyid:always" from them.
inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy at the end of the list (-1), so the extension made here is
  // still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Self-signed when `issuer` is null; the caller adds the rest and signs.
inline Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that may carry
  // extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // "not yet valid", and ends seven days (604800 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  // The key has to be set before the subject key identifier below, which is a hash of it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // The subject identifier goes in before the authority identifier: for a self-signed certificate
  // the issuer is the certificate itself, and "keyid:always" fails when the issuer has no
  // identifier to copy.
  add_extension(cert.get(), issuer ? issuer : cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert.get(), issuer ? issuer : cert.get(), NID_authority_key_identifier,
                "keyid:always");
  return cert;
}

inline std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into memory that the BIO owns, so the text is copied into `pem` before BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace tls_detail

// A CA made for this process and one server certificate it signed for
// `names`. The CA's PEM file lives as long as the object.
class TestPki {
 public:
  // Builds the CA first, because the server certificate takes its issuer name and key identifier
  // from it. Each certificate is signed after its last extension, since the signature covers them
  // all. Any failed check throws, and no PEM file has been written by then.
  explicit TestPki(std::vector<std::string> names) : names_(std::move(names)) {
    using namespace tls_detail;
    ca_key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(ca_key_ && key_, "key generation");

    ca_ = make_cert(ca_key_.get(), "Orvenast Test CA", nullptr, 1);
    add_extension(ca_.get(), ca_.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca_.get(), ca_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    check(X509_sign(ca_.get(), ca_key_.get(), EVP_sha256()) > 0, "CA signature");

    // With no names the certificate is issued to "localhost" and gets no alternative names;
    // otherwise the first name is also the common name.
    cert_ = make_cert(key_.get(), names_.empty() ? "localhost" : names_.front(), ca_.get(), 2);
    std::string san;
    // Joins the names into OpenSSL's list form: a.org and b.org become "DNS:a.org,DNS:b.org".
    for (const std::string& n : names_) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    add_extension(cert_.get(), ca_.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert_.get(), ca_.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(cert_.get(), ca_.get(), NID_ext_key_usage, "serverAuth");
    if (!san.empty()) add_extension(cert_.get(), ca_.get(), NID_subject_alt_name, san);
    check(X509_sign(cert_.get(), ca_key_.get(), EVP_sha256()) > 0, "server signature");

    // The process id keeps test programs running side by side apart, and the object's address
    // keeps two live objects of one process apart.
    ca_file_ = std::filesystem::temp_directory_path() /
               ("orvn-test-ca-" + std::to_string(::getpid()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".pem");
    std::ofstream(ca_file_) << pem_of(ca_.get());
  }
  ~TestPki() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(ca_file_, ec);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::vector<std::string>& names() const { return names_; }
  std::string ca_pem() const { return tls_detail::pem_of(ca_.get()); }

  // The context takes its own references to the certificate and key, so it stays valid
  // independently of this object. A new context is made on each call, and the caller owns it.
  tls_detail::Ctx server_context() const {
    tls_detail::Ctx ctx(SSL_CTX_new(TLS_server_method()));
    tls_detail::check(ctx && SSL_CTX_use_certificate(ctx.get(), cert_.get()) == 1 &&
                          SSL_CTX_use_PrivateKey(ctx.get(), key_.get()) == 1,
                      "server context");
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    return ctx;
  }

  // The host names the network tests use: every built-in host and two that
  // only a user's approval lets through.
  static std::vector<std::string> default_names() {
    std::vector<std::string> names(BUILTIN_HOSTS.begin(), BUILTIN_HOSTS.end());
    names.emplace_back("approved.example.org");
    names.emplace_back("other.example.org");
    return names;
  }

 private:
  std::vector<std::string> names_;
  tls_detail::Pkey ca_key_, key_;
  tls_detail::Cert ca_, cert_;
  std::filesystem::path ca_file_;
};

// ---------------------------------------------------------------------------
// Sockets

namespace tls_detail {

// SSL_write reaches the socket without MSG_NOSIGNAL, so a client that leaves early would otherwise
// end the whole test process with SIGPIPE. The setting applies to the entire process and is made
// once.
inline void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Loops because send may take only part of the data. False means the peer is gone or the socket
// failed, possibly after some bytes went out.
inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// `name` must be given in lower case, as only the header's key is lowered. The search starts after
// the first line break, which skips the request line, and the first match wins. The result is a
// view into `head`, so it must not outlive it; an absent header gives an empty view.
inline std::string_view header_value(std::string_view head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != head.npos) {
    at += 2;
    const std::size_t colon = head.find(':', at);
    const std::size_t end = head.find("\r\n", at);
    // A colon beyond the end of this line belongs to a later one. The next search starts from `at`
    // and so finds this line's own end, which moves on by exactly one line.
    if (colon == head.npos || colon > end) continue;
    std::string key(head.substr(at, colon - at));
    std::ranges::transform(key, key.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    if (key != name) continue;
    std::string_view value = head.substr(colon + 1, end - colon - 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return value;
  }
  return {};
}

}  // namespace tls_detail

// Accepts on 127.0.0.1, one thread per connection; stopping closes every
// socket so that no handler outlives the object.
class LoopbackListener {
 public:
  using Handler = std::function<void(int fd)>;

  // Port 0 lets the system choose a free port, which is read back with getsockname. The accepting
  // thread starts last, when the socket listens and `port_` is set, so clients may connect as soon
  // as the constructor returns.
  explicit LoopbackListener(Handler handler, std::uint16_t port = 0) : handler_(std::move(handler)) {
    tls_detail::ignore_sigpipe();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    tls_detail::check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                          ::listen(listen_fd_, 64) == 0,
                      "listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackListener() { stop(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  bool stopping() const { return stopping_.load(); }
  // The most connections that were open at one time.
  int max_concurrent() const { return max_active_.load(); }
  // The connections whose handlers have not ended yet.
  int open_connections() const { return active_.load(); }

  // The order matters: raise the flag, wake and join the accepting thread so that no new worker
  // can appear, then shut the open connections down to wake their handlers, and join those. Later
  // calls return at once, so an owner may stop the listener before its destructor does. It must
  // not be called from a handler, which would then wait for itself.
  void stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<Worker> workers;
    {
      std::lock_guard hold(lock_);
      // The sockets are only shut down here; each worker closes its own. Descriptors in the list
      // are still open while `lock_` is held, so none can have been reused for something else.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    // Joined without holding `lock_`, because each worker needs it to finish in serve().
    for (auto& w : workers) w.thread.join();
  }

  // Sleeps in small steps; false when the listener stops meanwhile.
  bool pause(std::chrono::milliseconds time) const {
    // Stopping is noticed within about one 5 ms step, however long `time` is. Handlers with delays
    // should wait through this, or stop() would have to sit out the whole delay.
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping();
  }

  // Waits until the peer closes `fd` or the listener stops.
  void wait_for_close(int fd) const {
    while (!stopping()) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      // The 20 ms timeout lets the loop look at the stop flag again. Readable data alone does not
      // end the wait; only a hang-up, a half-close by the peer or an error does.
      if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
    }
  }

 private:
  void accept_loop() {
    while (true) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A failed accept ends the loop only once stop() has begun; other failures are tried
        // again.
        if (stopping()) return;
        continue;
      }
      // Held until the worker is registered, so a connection that ends at once cannot remove its
      // descriptor or finish before both lists know it.
      std::lock_guard hold(lock_);
      // A connection may be accepted just as stop() raises the flag; it is closed here instead of
      // getting a worker.
      if (stopping()) {
        ::close(fd);
        return;
      }
      reap_finished();
      open_fds_.push_back(fd);
      // The flag is shared because the Worker entry may move within the vector while the thread
      // still refers to it.
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([this, fd, done] { serve(fd, *done); }), done});
    }
  }

  // A long-running server (the serving tool) would otherwise keep every
  // finished thread until it stops.
  void reap_finished() {
    // Runs with `lock_` held by accept_loop(). A worker sets its flag while holding the same lock,
    // so a flag seen as true here means the thread needs the lock no more and the join is short.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
  }

  void serve(int fd, std::atomic<bool>& done) {
    const int now = ++active_;
    int seen = max_active_.load();
    // Raises the maximum without a lock. When another thread gets in first, the failed exchange
    // reloads `seen`: with `now` 3 and `seen` 2, a rival's 4 is loaded and the loop ends, keeping
    // 4.
    while (now > seen && !max_active_.compare_exchange_weak(seen, now)) {
    }
    handler_(fd);
    // Lowered before the socket is closed below, so a client that sees that close finds the
    // connection no longer counted.
    --active_;
    std::lock_guard hold(lock_);
    // Removed from the list before the close and under the same lock, so stop() cannot shut down a
    // descriptor number that has since been reused.
    std::erase(open_fds_, fd);
    ::close(fd);
    done = true;
  }

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0}, max_active_{0};
  std::mutex lock_;
  std::vector<int> open_fds_;
  std::vector<Worker> workers_;
  std::thread acceptor_;
};

// ---------------------------------------------------------------------------
// The TLS server

struct Request {
  std::string method;
  std::string target;
  std::string host;
  std::string user_agent;
  std::string accept_encoding;
};

// If several ways of sending are set, `file` wins over `stall_after`, which wins over
// `chunk_bytes`; `chunk_delay` counts only with `chunk_bytes` above zero. With `gzip`, stalls and
// pieces are measured in compressed bytes.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent gzip-compressed with its Content-Encoding.
  bool gzip = false;
  // When set, the body is streamed from this file instead.
  std::optional<std::filesystem::path> file;
  // A slow body: pieces of this size, each after `chunk_delay`.
  std::size_t chunk_bytes = 0;
  std::chrono::milliseconds chunk_delay{0};
  // After the headers and the first `stall_after` body bytes, silence until
  // the client leaves.
  std::optional<std::size_t> stall_after;

  static Reply ok(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
  }
  static Reply status_only(int status) {
    Reply r;
    r.status = status;
    return r;
  }
  static Reply redirect(std::string location, int status = 302) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
};

inline std::string gzip_bytes(std::string_view data) {
  z_stream z{};
  // 15 is the largest window size, and adding 16 makes zlib write a gzip header and trailer
  // instead of its own.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY);
  // deflateBound, asked after the initialisation, gives the worst-case size, so a single deflate
  // with Z_FINISH completes. The string is then cut to the bytes really produced.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

class TlsServer {
 public:
  using Route = std::function<Reply(const Request&)>;

  // The listener is built last, because its thread may call serve() immediately and that uses the
  // context, the lock and the routes.
  explicit TlsServer(std::vector<std::string> names = TestPki::default_names(),
                     std::uint16_t port = 0)
      : pki_(std::move(names)),
        ctx_(pki_.server_context()),
        listener_([this](int fd) { serve(fd); }, port) {}
  ~TlsServer() { listener_.stop(); }

  // Answers requests for `path` (the target without its query); others get 404.
  void on(const std::string& path, Reply reply) {
    on(path, [reply](const Request&) { return reply; });
  }
  // Replaces an earlier route for the same path. Routes may change while the server runs; requests
  // already being answered keep the copy they took.
  void on(const std::string& path, Route route) {
    std::lock_guard hold(lock_);
    routes_[path] = std::move(route);
  }
  // Answers every request that no route names.
  void otherwise(Route route) {
    std::lock_guard hold(lock_);
    fallback_ = std::move(route);
  }

  std::uint16_t port() const { return listener_.port(); }
  const TestPki& pki() const { return pki_; }
  int max_concurrent() const { return listener_.max_concurrent(); }
  int open_connections() const { return listener_.open_connections(); }
  std::vector<Request> requests() const {
    std::lock_guard hold(lock_);
    return requests_;
  }

  // What a client needs to reach this server under any of its names.
  HttpTestOptions client_options() const {
    HttpTestOptions options{.ca_file = pki_.ca_file().string(), .connect_to = {}};
    for (const std::string& name : pki_.names()) {
      options.connect_to.push_back(name + ":443:127.0.0.1:" + std::to_string(port()));
    }
    return options;
  }
  // The CA alone, for requests that go through a proxy.
  HttpTestOptions ca_only() const { return {.ca_file = pki_.ca_file().string(), .connect_to = {}}; }

 private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  // Handles one request per connection. A client that fails the handshake, for instance by
  // rejecting the certificate, or leaves before the blank line is not recorded in `requests_`.
  void serve(int fd) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
    // SSL_set_fd does not hand over the descriptor: freeing the SSL object leaves it open for the
    // listener to close.
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) return;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == head.npos) {
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    Request request = parse(head);
    Route route;
    {
      std::lock_guard hold(lock_);
      // Recorded before the answer is sent, so a client that holds its reply will find the request
      // in requests().
      requests_.push_back(request);
      // "/index.xml?x=1" is looked up as "/index.xml"; without a question mark, find gives npos
      // and substr keeps the whole target.
      const std::string path = request.target.substr(0, request.target.find('?'));
      const auto found = routes_.find(path);
      // The route is copied under the lock but called after it is released, so a slow route does
      // not hold up other connections and may itself call on() or requests().
      route = found != routes_.end() ? found->second : fallback_;
    }
    send(ssl.get(), fd, route ? route(request) : Reply::status_only(404));
    // Sends the TLS closing alert, which tells the client that the stream ended properly and was
    // not cut off. The peer's own alert is not awaited.
    SSL_shutdown(ssl.get());
  }

  static Request parse(std::string_view head) {
    Request r;
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    r.method = std::string(head.substr(0, sp1));
    // In "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // position 4.
    r.target = std::string(head.substr(sp1 + 1, sp2 - sp1 - 1));
    r.host = std::string(tls_detail::header_value(head, "host"));
    r.user_agent = std::string(tls_detail::header_value(head, "user-agent"));
    r.accept_encoding = std::string(tls_detail::header_value(head, "accept-encoding"));
    return r;
  }

  bool write(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      // SSL_write takes an int length, so each call gets at most 1 MiB, which keeps the conversion
      // in range for large bodies.
      const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void send(SSL* ssl, int fd, const Reply& reply) {
    std::string body = reply.gzip ? gzip_bytes(reply.body) : reply.body;
    // Measured after compression, as Content-Length must count the bytes on the wire. It gives the
    // full size even for a stalled reply, which is why the client goes on waiting for the rest.
    std::uint64_t length = body.size();
    if (reply.file) length = std::filesystem::file_size(*reply.file);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       reason_phrase(reply.status) + "\r\nConnection: close\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    if (reply.gzip) head += "Content-Encoding: gzip\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!write(ssl, head)) return;
    if (reply.file) {
      send_file(ssl, *reply.file);
    } else if (reply.stall_after) {
      write(ssl, std::string_view(body).substr(0, std::min(*reply.stall_after, body.size())));
      listener_.wait_for_close(fd);
    } else if (reply.chunk_bytes > 0) {
      for (std::size_t at = 0; at < body.size(); at += reply.chunk_bytes) {
        // The delay comes before every piece, including the first: 10 bytes in pieces of 4 go out
        // as 4, 4 and 2 after three delays.
        if (!listener_.pause(reply.chunk_delay)) return;
        if (!write(ssl, std::string_view(body).substr(at, reply.chunk_bytes))) return;
      }
    } else {
      write(ssl, body);
    }
  }

  void send_file(SSL* ssl, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string piece(1 << 20, '\0');
    while (in && !listener_.stopping()) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      // The last read usually falls short and sets the stream's end flag, yet its bytes still
      // count and are sent before the loop condition ends the transfer.
      if (in.gcount() <= 0) return;
      if (!write(ssl, std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())))) return;
    }
  }

  // The order of declaration matters: the context is built from the PKI, so the PKI must come
  // first.
  TestPki pki_;
  tls_detail::Ctx ctx_;
  mutable std::mutex lock_;
  std::map<std::string, Route> routes_;
  Route fallback_;
  std::vector<Request> requests_;
  // Last: it must stop (and join its threads) before the rest goes.
  LoopbackListener listener_;
};

// Keeps a proxy of the machine running the tests out of loopback requests
// for the life of the object.
class ProxyFreeEnvironment {
 public:
  ProxyFreeEnvironment() {
    // Both spellings are cleared, since client libraries differ in which they read. The entries
    // are held by pointer because a ScopedEnv cannot be copied or moved; destroying them restores
    // the old values.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy",
                             "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
      vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// ---------------------------------------------------------------------------
// The CONNECT proxy

// Tunnels every CONNECT to one loopback port, whatever host it names, and
// remembers what it was asked. With `credentials` ("user:password") set, a
// request without them gets 407.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t upstream_port, std::string credentials = {})
      : upstream_port_(upstream_port),
        credentials_(std::move(credentials)),
        listener_([this](int fd) { serve(fd); }) {}
  ~ConnectProxy() { listener_.stop(); }

  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> targets() const {
    std::lock_guard hold(lock_);
    return targets_;
  }

 private:
  void serve(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == head.npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    {
      // Noted before the credentials are checked, so targets() also lists requests refused with
      // 407. "CONNECT host:443 HTTP/1.1" is noted as "host:443".
      std::lock_guard hold(lock_);
      targets_.emplace_back(head.substr(sp1 + 1, sp2 - sp1 - 1));
    }
    if (!credentials_.empty() && tls_detail::header_value(head, "proxy-authorization") !=
                                     "Basic " + base64(credentials_)) {
      tls_detail::send_all(fd,
                           "HTTP/1.1 407 Proxy Authentication Required\r\n"
                           "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstream_port_);
    // The client is told 200 only after the upstream connection stands. If that fails, it sees the
    // connection close without any status line.
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !tls_detail::send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      ::close(up);
      return;
    }
    // Returns when either side ends or the listener stops. The upstream socket is closed here,
    // while `fd` stays with the listener.
    relay(fd, up);
    ::close(up);
  }

  // Copies bytes both ways unread, so the TLS session runs end to end between client and server.
  // The end of either direction ends both.
  void relay(int a, int b) {
    char buffer[65536];
    while (!listener_.stopping()) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors also lead to recv, which returns what is left to read, or zero or
        // less and so ends the relay.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        if (!tls_detail::send_all(p[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) {
          return;
        }
      }
    }
  }

  static std::string base64(std::string_view in) {
    // Four characters for each started group of three bytes, plus the terminating zero that
    // EVP_EncodeBlock writes. "user:password" has 13 bytes, so 5 groups make 20 characters in a
    // buffer of 21, cut to 20 below.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  std::uint16_t upstream_port_;
  std::string credentials_;
  mutable std::mutex lock_;
  std::vector<std::string> targets_;
  // Declared last so that it is built after, and destroyed before, the members its threads use.
  LoopbackListener listener_;
};

}  // namespace orvn::test
