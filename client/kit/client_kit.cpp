/*
 * Carries requests between the caller and the host over one TCP or TLS connection. Session moves
 * bytes with time limits, while its RequestCore builds the frames and interprets what arrives. A
 * request first drains waiting input, sends its frame, and reads until the core stops waiting.
 * settle() then collects notices and closes a session that has ended, and deliverNotices() passes
 * the notices to the handler. Connecting goes through TCP, the optional TLS handshake, the
 * certificate check, the greeting and the login, in that order, so the password is sent last.
 * Failures leave their words in lastError_.
 */
#include "client/kit/client_kit.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "wire/frame.h"

namespace kit {
namespace {

// An unset variable and an empty one both give an empty string, so homeDirectory passes over
// either.
std::string envDir(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

// The name becomes one directory below the home directory, so separators and the dot names, which
// would lead elsewhere, are refused. A name of 64 characters still passes.
bool plainName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..")
    return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// The writes go through a volatile pointer because the compiler could drop plain stores to memory
// that is not read again. clear() has to come last, since the loop needs the size.
void wipe(wire::Bytes& bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  bytes.clear();
}

}  // namespace

// The first variable that is set wins. TORVS_HOME is used as it stands, while the others get a
// subdirectory: HOME=/home/op gives /home/op/.config/torvs. An empty result means there is no
// home, which registerApp refuses.
std::string homeDirectory() {
  if (std::string d = envDir("TORVS_HOME"); !d.empty()) return d;
  if (std::string d = envDir("XDG_CONFIG_HOME"); !d.empty())
    return d + "/torvs";
  if (std::string d = envDir("HOME"); !d.empty()) return d + "/.config/torvs";
  return {};
}

// One TCP connection, plain or TLS: the socket with timed reads and
// writes, and the session's protocol state (RequestCore). Every asio
// operation runs asynchronously on a private io_context for at most the
// timeout, because blocking socket calls in asio cannot time out.
class ClientKit::Session {
 public:
  explicit Session(const Timeouts& t) : timeouts_(t), socket_(io_) {}
  ~Session() { close(); }

  // Open to ClientKit, which asks it for frames and replies directly; Session itself only feeds it
  // bytes.
  RequestCore core;

  // The TLS handshake on the open connection. With a CA file the chain and
  // the host name are verified during the handshake; otherwise any
  // certificate is taken and *fingerprint tells which one it was, for the
  // caller to compare with the pinned one.
  bool startTls(const std::string& host, const TlsOptions& options,
                std::string* fingerprint, std::string* error) {
    tlsContext_ =
        std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tlsContext_->set_options(
        asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
        asio::ssl::context::no_tlsv1_1);
    asio::error_code ec;
    // A pinned fingerprint goes before a CA file: with both set, the chain is not verified here
    // and checkCertificate compares the pin instead.
    const bool byCa = options.fingerprint.empty() && !options.caFile.empty();
    if (byCa) {
      tlsContext_->load_verify_file(options.caFile, ec);
      if (ec) {
        *error =
            "cannot read the CA file " + options.caFile + ": " + ec.message();
        close();
        return false;
      }
      tlsContext_->set_verify_mode(asio::ssl::verify_peer);
    } else {
      tlsContext_->set_verify_mode(asio::ssl::verify_none);
    }
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(
        socket_, *tlsContext_);
    if (byCa)
      tls_->set_verify_callback(asio::ssl::host_name_verification(host));
    // The name has to be set before the handshake starts, as it goes out in the first TLS message
    // and lets a host with several certificates choose one.
    SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str());
    ec = asio::error::timed_out;
    tls_->async_handshake(asio::ssl::stream_base::client,
                          [&](const asio::error_code& e) { ec = e; });
    if (!run(timeouts_.connect, [&] { socket_.close(); }) || ec) {
      // Read before close(), which destroys the TLS stream this handle belongs to.
      const long verify = SSL_get_verify_result(tls_->native_handle());
      if (byCa && verify != X509_V_OK) {
        *error = "the host's certificate is not trusted by " + options.caFile +
                 ": " + X509_verify_cert_error_string(verify);
      } else {
        *error = "TLS handshake with " + host + " failed: " + reason(ec) +
                 " (does the host listen with TLS there?)";
      }
      close();
      return false;
    }
    // This call hands over a reference of its own, so the certificate must be freed once the
    // digest is taken.
    X509* cert = SSL_get1_peer_certificate(tls_->native_handle());
    if (cert == nullptr) {
      *error = "the host showed no certificate";
      close();
      return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest covers the whole encoded certificate, not just its key, so a renewed certificate
    // has a new fingerprint even when the key stays.
    X509_digest(cert, EVP_sha256(), digest, &length);
    X509_free(cert);
    static const char kHex[] = "0123456789abcdef";
    *fingerprint = "sha256:";
    // Each byte gives two lower-case digits, 0xa7 becoming "a7", for 64 digits in all.
    // checkCertificate compares the strings exactly, so a pin needs the same prefix and case.
    for (unsigned int i = 0; i < length; ++i) {
      *fingerprint += kHex[digest[i] >> 4];
      *fingerprint += kHex[digest[i] & 15];
    }
    return true;
  }

  // Resolving and connecting each get the full connect timeout, and so does the handshake in
  // startTls. With 5 seconds set, a TLS connection can take about 15 before it fails.
  bool open(const std::string& host, std::uint16_t port, std::string* error) {
    asio::ip::tcp::resolver resolver(io_);
    // A default error_code means success, so the result starts as timed_out and only the handler
    // can make it good.
    asio::error_code ec = asio::error::timed_out;
    asio::ip::tcp::resolver::results_type endpoints;
    resolver.async_resolve(host, std::to_string(port),
                           [&](const asio::error_code& e, auto results) {
                             ec = e;
                             endpoints = std::move(results);
                           });
    if (!run(timeouts_.connect, [&] { resolver.cancel(); }) || ec) {
      *error = "cannot resolve " + host + ": " + reason(ec);
      return false;
    }
    ec = asio::error::timed_out;
    asio::async_connect(
        socket_, endpoints,
        [&](const asio::error_code& e, const auto&) { ec = e; });
    if (!run(timeouts_.connect, [&] { socket_.close(); }) || ec) {
      *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " +
               reason(ec);
      socket_.close();
      return false;
    }
    asio::error_code ignored;
    // Sends small frames at once instead of gathering them. A failure is ignored because it costs
    // only speed.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    return true;
  }

  bool write(const wire::Bytes& frame, std::string* error) {
    asio::error_code ec = asio::error::timed_out;
    auto done = [&](const asio::error_code& e, std::size_t) { ec = e; };
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(frame), done);
    } else {
      asio::async_write(socket_, asio::buffer(frame), done);
    }
    // A late or failed write may have sent part of a frame. The host could not tell where the next
    // one starts, so the connection is closed.
    if (!run(timeouts_.read, [&] { socket_.cancel(); }) || ec) {
      *error = "cannot send to the host: " + reason(ec);
      close();
      return false;
    }
    return true;
  }

  // Waits up to the read timeout for bytes and feeds them to the core;
  // false (with the reason) when none came.
  bool readSome(std::string* error) {
    asio::error_code ec = asio::error::timed_out;
    std::size_t got = 0;
    auto done = [&](const asio::error_code& e, std::size_t n) {
      ec = e;
      got = n;
    };
    if (tls_) {
      tls_->async_read_some(asio::buffer(buffer_), done);
    } else {
      socket_.async_read_some(asio::buffer(buffer_), done);
    }
    const bool inTime = run(timeouts_.read, [&] { socket_.cancel(); });
    // Bytes are fed to the core before the errors are looked at, so data that came together with
    // an error is not lost.
    if (got > 0) core.feed(buffer_.data(), got);
    if (!inTime) {
      *error = "no reply from the host within " +
               std::to_string(timeouts_.read.count()) + " ms";
      return false;
    }
    // An error that came with bytes is passed over here; the next read meets it again.
    if (ec && got == 0) {
      *error = closedByHost(ec) ? "the host closed the connection"
                                : "connection lost: " + reason(ec);
      return false;
    }
    return true;
  }

  // Feeds what has arrived without waiting; false when the connection is
  // gone.
  bool readAvailable(std::string* error) {
    if (!socket_.is_open()) return false;
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    // Reads until the socket has nothing more to give or the core has ended; what follows an ended
    // session is left unread.
    while (!ec && !core.ended()) {
      const std::size_t got =
          tls_ ? tls_->read_some(asio::buffer(buffer_), ec)
               : socket_.read_some(asio::buffer(buffer_), ec);
      if (got > 0) core.feed(buffer_.data(), got);
    }
    asio::error_code ignored;
    socket_.non_blocking(false, ignored);
    // would_block is the normal way out: all that had arrived is read and the connection still
    // stands.
    if (core.ended() || ec == asio::error::would_block ||
        ec == asio::error::try_again)
      return true;
    *error = closedByHost(ec) ? "the host closed the connection"
                              : "connection lost: " + reason(ec);
    return false;
  }

  // May be called again on a closed session, as the failure paths and the destructor both do. The
  // TLS stream refers to the socket and is dropped after it is closed.
  void close() {
    asio::error_code ignored;
    if (socket_.is_open()) {
      socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
    }
    tls_.reset();
  }

  bool isOpen() const { return socket_.is_open(); }

 private:
  // The end of the host's stream; over TLS the host may close without a
  // close_notify, which is no fault of the session's.
  static bool closedByHost(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  }

  // Operations are aborted here when run() gives up on them, so operation_aborted is worded as a
  // timeout too.
  static std::string reason(const asio::error_code& ec) {
    return ec == asio::error::timed_out || ec == asio::error::operation_aborted
               ? "timed out"
               : ec.message();
  }

  // Runs the pending operation; false when it had to be cancelled.
  template <class Cancel>
  bool run(std::chrono::milliseconds timeout, Cancel cancel) {
    // An io_context that has run out of work stays stopped, and without restart() the next run
    // would return at once. stopped() then tells a finished operation from one still pending.
    // After cancel() the second run lets the aborted handler finish: it writes to locals of the
    // calling method by reference, so it must not be left to run after that method has returned.
    io_.restart();
    io_.run_for(timeout);
    if (io_.stopped()) return true;
    cancel();
    io_.restart();
    io_.run();
    return false;
  }

  Timeouts timeouts_;
  // The order of these members matters. socket_ is constructed from io_, and tls_ refers to
  // socket_, so it has to be declared later and destroyed earlier.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<asio::ssl::context> tlsContext_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
  std::array<std::uint8_t, 16 * 1024> buffer_{};
};

ClientKit::ClientKit(Timeouts timeouts) : timeouts_(timeouts) {}
// Defined here because destroying session_ needs the complete Session type.
ClientKit::~ClientKit() = default;

void ClientKit::setError(std::string text) { lastError_ = std::move(text); }

// Prepares the application's directory and notes the handler for notices. The members are set only
// after every check has passed, so a failed call keeps an earlier registration. A directory that
// already exists is fine.
bool ClientKit::registerApp(const std::string& appName, NoticeHandler handler) {
  const std::string home = homeDirectory();
  if (home.empty()) {
    setError("no home directory: set TORVS_HOME or HOME");
    return false;
  }
  if (!plainName(appName)) {
    setError("application name must be a plain name");
    return false;
  }
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::path(home) / appName;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    setError("cannot create " + dir.string() + ": " + ec.message());
    return false;
  }
  appName_ = appName;
  appDirectory_ = dir.string();
  handler_ = std::move(handler);
  return true;
}

void ClientKit::startup() { notices_.clear(); }

// Looks up the profile and asks for its password before any connection is made. A missing password
// source and one that returns nothing are treated alike.
bool ClientKit::connect(const std::string& profileName,
                        PasswordSource passwords) {
  auto profile = findProfile(loadProfiles(homeDirectory()), profileName);
  if (!profile) {
    setError(profile.error().text);
    return false;
  }
  std::optional<std::string> password;
  if (passwords) password = passwords(*profile);
  if (!password) {
    setError("no password for " + profile->user);
    return false;
  }
  const bool ok = connectTo(profile->host, profile->port, profile->user,
                            std::move(*password), profile->tls);
  return ok;
}

bool ClientKit::connectTo(const std::string& host, std::uint16_t port,
                          const std::string& userId, std::string password) {
  return connectTo(host, port, userId, std::move(password), TlsOptions{});
}

// Decides whether the certificate shown is acceptable; the first source that applies settles it:
// the pin, the CA file, the remembered certificates, then the prompt. A certificate that differs
// from the remembered one is refused without asking, so the prompt is only for hosts not seen
// before. It has to run before the login frame goes out.
bool ClientKit::checkCertificate(const std::string& hostPort,
                                 const TlsOptions& tls,
                                 const std::string& fingerprint) {
  if (!tls.fingerprint.empty()) {
    if (fingerprint == tls.fingerprint) return true;
    setError("the host's certificate has changed: the profile pins " +
             tls.fingerprint + " but " + hostPort + " shows " + fingerprint +
             "; if the host got a new certificate, put its fingerprint in the "
             "profile");
    return false;
  }
  if (!tls.caFile.empty()) return true;  // verified during the handshake
  const std::string home = homeDirectory();
  if (auto known = knownCertificate(home, hostPort)) {
    if (*known == fingerprint) return true;
    setError(
        "the host's certificate has changed: " + std::string(kKnownCertsFile) +
        " has " + *known + " for " + hostPort + " but it shows " + fingerprint +
        "; if the host got a new certificate, remove its line from " + home +
        "/" + kKnownCertsFile);
    return false;
  }
  if (!trustPrompt_ || !trustPrompt_(hostPort, fingerprint)) {
    setError("the host's certificate " + fingerprint + " for " + hostPort +
             " is not known; compare it with the host's and accept it, or "
             "pin it in the profile");
    return false;
  }
  std::string error;
  // An accepted certificate that cannot be remembered still fails the connection.
  if (!rememberCertificate(home, hostPort, fingerprint, &error)) {
    setError(error);
    return false;
  }
  return true;
}

// Ends any earlier session first, even when the new attempt then fails. Until the certificate is
// accepted the new Session is a local, so each early return destroys it and closes its socket.
bool ClientKit::connectTo(const std::string& host, std::uint16_t port,
                          const std::string& userId, std::string password,
                          const TlsOptions& tls) {
  release();
  // Its destructor runs at every return below and wipes this function's copy of the password.
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wiper{password};
  // Checked before connecting, so a user-id or password the protocol cannot carry costs no
  // connection.
  if (std::string why = wire::checkMessage(wire::Login{userId, password});
      !why.empty()) {
    setError("cannot log in: " + why);
    return false;
  }
  auto session = std::make_unique<Session>(timeouts_);
  std::string error;
  if (!session->open(host, port, &error)) {
    setError(error);
    return false;
  }
  // A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
  // and 700 give "[::1]:700". The remembered certificates are looked up by this text, so changing
  // its form would make known hosts unknown.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string hostPort =
      (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (tls.enabled) {
    std::string fingerprint;
    if (!session->startTls(host, tls, &fingerprint, &error)) {
      setError(error);
      return false;
    }
    if (!checkCertificate(hostPort, tls, fingerprint)) return false;
  }
  // sendFrame and awaitCore work on session_, so it must be in place before the first frame.
  session_ = std::move(session);
  RequestCore& core = session_->core;
  if (sendFrame(core.start())) awaitCore();
  if (core.phase() == RequestCore::Phase::greeted &&
      sendFrame(core.login(userId, password), true))
    awaitCore();
  // Covers a failure at any stage since the greeting. core refers into session_, so its error text
  // is copied before the reset.
  if (core.phase() != RequestCore::Phase::ready) {
    setError(core.error().starts_with(kNotClientServerPort)
                 ? hostPort + " is " + core.error()
                 : core.error());
    deliverNotices();
    session_.reset();
    return false;
  }
  lastError_.clear();
  deliverNotices();
  return true;
}

// Takes the core's Result directly. A frame that could not be built leaves the connection as it
// is, while a failed write ends the session. With secret set the frame is wiped whether or not it
// was sent.
bool ClientKit::sendFrame(core::Result<wire::Bytes> frame, bool secret) {
  if (!frame) {
    setError(frame.error().text);
    return false;
  }
  std::string error;
  const bool ok = session_->write(*frame, &error);
  if (secret) wipe(*frame);
  if (!ok) {
    session_->core.lost(error);
    settle();
  }
  return ok;
}

// The read timeout holds for each read, not for the whole reply, so a slow host that keeps sending
// is not cut off. The loop relies on lost() making awaiting() false.
void ClientKit::awaitCore() {
  while (session_->core.awaiting()) {
    std::string error;
    if (!session_->readSome(&error)) session_->core.lost(error);
  }
  settle();
}

// Notices are taken out first, so those that came just before the end still reach the handler. For
// an ended session the abort frame, if there is one, has to be written before close(); whether it
// arrives makes no difference to the result.
void ClientKit::settle() {
  RequestCore& core = session_->core;
  for (std::string& n : core.takeNotices()) notices_.push_back(std::move(n));
  if (!core.ended()) return;
  if (auto frame = core.takeAbort(); frame && session_->isOpen()) {
    std::string ignored;
    session_->write(*frame, &ignored);
  }
  session_->close();
  setError(core.error());
}

// Reads what came in while the kit was idle, which shows a connection the host has already closed
// before a request is written to it. That is why connected() is tested twice. A shutdown notice
// closes the session without setting an error, hence the text for an empty lastError_.
bool ClientKit::beginRequest() {
  if (!connected()) {
    setError("not connected");
    return false;
  }
  pollNotices();
  if (!connected()) {
    if (lastError_.empty()) setError("not connected");
    return false;
  }
  return true;
}

// When no reply could be had, a default Reply comes back and lastError_ has the reason.
Reply ClientKit::request(const std::string& text,
                         const std::optional<std::string>& data) {
  if (!beginRequest()) return {};
  if (!sendFrame(session_->core.command(text, data))) {
    deliverNotices();
    return {};
  }
  return finishRequest("the host refused the request");
}

// The refused text stands in only when the host gave no reason. The reply is taken out before the
// notices are delivered, so it survives a shutdown notice that closes the session.
Reply ClientKit::finishRequest(const char* refused) {
  awaitCore();
  Reply reply;
  if (auto r = session_->core.takeReply()) {
    reply = std::move(*r);
    if (reply.kind == Reply::Kind::kRefused)
      setError(reply.reason.empty() ? refused : reply.reason);
  }
  deliverNotices();
  return reply;
}

// Status data is cut at its first NUL; without one, find gives npos and the whole data is
// returned. A refusal and a failure both give an empty string, as an empty reply does, so callers
// who must tell them apart need request().
std::string ClientKit::sendCommand(const std::string& text) {
  Reply r = request(text);
  if (r.kind == Reply::Kind::kText) return r.text;
  if (r.kind == Reply::Kind::kStatus)
    return r.data.substr(0, r.data.find('\0'));
  return {};
}

// Copies as much of the reply as fits and returns that number, not the full length: ten bytes into
// a capacity of 4 return 4. No closing NUL is added. A text reply counts as status 1, and a
// refusal or failure as status 0 with nothing copied.
int ClientKit::sendWithData(const std::string& text, const std::string& data,
                            void* reply, int capacity, std::int16_t* status) {
  Reply r = request(text, data);
  const std::string* bytes = nullptr;
  if (r.kind == Reply::Kind::kStatus) {
    bytes = &r.data;
  } else if (r.kind == Reply::Kind::kText) {
    bytes = &r.text;
    r.status = 1;
  } else {
    if (status) *status = 0;
    return 0;
  }
  if (status) *status = r.status;
  const std::size_t room =
      capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
  const std::size_t n = std::min(room, bytes->size());
  if (n > 0 && reply) std::memcpy(reply, bytes->data(), n);
  return static_cast<int>(n);
}

// Sends a file as a begin frame with its size, chunks, and an end frame. The local checks come
// before beginRequest, so a bad file leaves the connection untouched and usable.
Reply ClientKit::uploadFile(const std::string& text,
                            const std::string& localPath) {
  Reply reply;
  std::error_code ec;
  const auto size = std::filesystem::file_size(localPath, ec);
  if (ec || !std::filesystem::is_regular_file(localPath)) {
    setError("cannot read " + localPath + ": no such file");
    return reply;
  }
  // The size is announced as 32 bits below, so this maximum must stay within that range.
  if (size > wire::kMaxUploadSize) {
    setError(localPath + " is larger than " +
             std::to_string(wire::kMaxUploadSize) + " bytes");
    return reply;
  }
  std::ifstream in(localPath, std::ios::binary);
  if (!in) {
    setError("cannot read " + localPath);
    return reply;
  }
  if (!beginRequest()) return reply;
  RequestCore& core = session_->core;
  if (!sendFrame(core.uploadBegin(text, static_cast<std::uint32_t>(size)))) {
    deliverNotices();
    return reply;
  }
  // A reply that comes while the file goes out ends the upload early.
  auto replied = [&] {
    // Does not wait for input, so the upload is not slowed. A lost connection also ends the loop,
    // through core.ended().
    std::string error;
    if (!session_->readAvailable(&error)) core.lost(error);
    return core.hasReply() || core.ended();
  };
  std::string chunk(wire::kMaxChunk, '\0');
  std::uint64_t sent = 0;
  bool ok = true;
  while (ok && sent < size && !replied()) {
    // Never reads past the size announced at the start, even if the file has grown. A file of two
    // and a half chunks goes out as two full ones and a half.
    in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(
                              chunk.size(), size - sent)));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;  // the file shrank; the host sees a short upload
    sent += got;
    ok = sendFrame(core.uploadChunk(chunk.substr(0, got)));
    if (ok && progress_) progress_(sent, size);
  }
  // Not sent once a reply is there, as the host has then already decided.
  if (ok && !replied()) ok = sendFrame(core.uploadEnd());
  // A failed send with the session still going means the frame was not built, so no reply is
  // awaited. If the session has ended, finishRequest still picks up a reply the core may hold.
  if (!ok && !core.ended()) {
    deliverNotices();
    return reply;
  }
  return finishRequest("the host refused the upload");
}

// Gives the result as text: data that ends in NUL is returned up to its first NUL, and otherwise
// the status number is, such as "1".
std::string ClientKit::upload(const std::string& text,
                              const std::string& localPath) {
  Reply r = uploadFile(text, localPath);
  if (r.kind == Reply::Kind::kText) return r.text;
  if (r.kind != Reply::Kind::kStatus) return {};
  if (!r.data.empty() && r.data.back() == '\0')
    return r.data.substr(0, r.data.find('\0'));
  return std::to_string(r.status);
}

// Needs to be called now and then while no request runs, since nothing reads the socket in
// between. It also notices here that the host has gone.
void ClientKit::pollNotices() {
  if (!session_ || !session_->isOpen()) return;
  std::string error;
  if (!session_->readAvailable(&error)) session_->core.lost(error);
  settle();
  deliverNotices();
}

// The handler may call the kit again and so change notices_; looping over a swapped-out list keeps
// the iteration valid. On a shutdown notice the session is closed first, so the handler already
// sees connected() as false. Without a handler the notices are dropped.
void ClientKit::deliverNotices() {
  std::vector<std::string> pending;
  pending.swap(notices_);
  for (const std::string& text : pending) {
    if (text == wire::kSessionShutdown && session_) session_->close();
    if (handler_) handler_(text);
  }
}

// Leaves an open session alone; notices that come later are discarded, as no handler is set.
void ClientKit::unregisterApp() {
  appName_.clear();
  appDirectory_.clear();
  handler_ = nullptr;
}

// Destroying the Session closes its socket. Undelivered notices go with it, so none from an old
// connection turn up in the next one.
void ClientKit::release() {
  session_.reset();
  notices_.clear();
}

bool ClientKit::connected() const { return session_ && session_->isOpen(); }

}  // namespace kit
