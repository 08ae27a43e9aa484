#include "client/kit/client_kit.h"

#include <array>
#include <asio.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "wire/frame.h"

namespace kit {
namespace {

std::string envDir(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

bool plainName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..")
    return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

void wipe(wire::Bytes& bytes) {
  volatile std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  bytes.clear();
}

}  // namespace

std::string homeDirectory() {
  if (std::string d = envDir("TORVS_HOME"); !d.empty()) return d;
  if (std::string d = envDir("XDG_CONFIG_HOME"); !d.empty())
    return d + "/torvs";
  if (std::string d = envDir("HOME"); !d.empty()) return d + "/.config/torvs";
  return {};
}

// One TCP connection: the socket, its decoder and timed reads and writes.
// Every asio operation runs asynchronously on a private io_context for at
// most the timeout, because blocking socket calls in asio cannot time out.
class ClientKit::Session {
 public:
  explicit Session(const Timeouts& t) : timeouts_(t), socket_(io_) {}
  ~Session() { close(); }

  bool open(const std::string& host, std::uint16_t port, std::string* error) {
    asio::ip::tcp::resolver resolver(io_);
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
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    return true;
  }

  bool send(const wire::Message& message, std::string* error) {
    auto frame = wire::encode(message);
    if (!frame) {
      *error = "cannot send: " + wire::checkMessage(message);
      return false;
    }
    const bool ok = write(*frame, error);
    if (std::holds_alternative<wire::Login>(message)) wipe(*frame);
    return ok;
  }

  // The next message; waits up to the read timeout for it.
  std::optional<wire::Message> receive(std::string* error) {
    while (!decoder_.hasMessage()) {
      if (decoder_.failed()) return protocolFailure(error);
      asio::error_code ec = asio::error::timed_out;
      std::size_t got = 0;
      socket_.async_read_some(asio::buffer(buffer_),
                              [&](const asio::error_code& e, std::size_t n) {
                                ec = e;
                                got = n;
                              });
      const bool inTime = run(timeouts_.read, [&] { socket_.cancel(); });
      if (got > 0) decoder_.feed(buffer_.data(), got);
      if (!inTime) {
        *error = "no reply from the host within " +
                 std::to_string(timeouts_.read.count()) + " ms";
        close();
        return std::nullopt;
      }
      if (ec && got == 0 && !decoder_.hasMessage()) {
        *error = ec == asio::error::eof ? "the host closed the connection"
                                        : "connection lost: " + reason(ec);
        close();
        return std::nullopt;
      }
    }
    return decoder_.next();
  }

  // What has arrived without waiting; false when the connection is gone.
  bool readAvailable(std::string* error) {
    if (!socket_.is_open()) return false;
    asio::error_code ec;
    socket_.non_blocking(true, ec);
    while (!ec) {
      const std::size_t got = socket_.read_some(asio::buffer(buffer_), ec);
      if (got > 0) decoder_.feed(buffer_.data(), got);
    }
    asio::error_code ignored;
    socket_.non_blocking(false, ignored);
    if (decoder_.failed()) {
      *error = "malformed frame from the host: " + decoder_.error();
      return false;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again)
      return true;
    *error = ec == asio::error::eof ? "the host closed the connection"
                                    : "connection lost: " + reason(ec);
    return false;
  }

  bool hasMessage() const { return decoder_.hasMessage(); }
  bool decoderFailed() const { return decoder_.failed(); }
  std::optional<wire::Message> take() { return decoder_.next(); }

  // Tells the host why and closes, as the protocol asks of a receiver that
  // got something it cannot use.
  void abort(const std::string& why) {
    if (socket_.is_open()) {
      std::string ignored;
      auto frame =
          wire::encode(wire::Error{why.substr(0, wire::kMaxNoticeText)});
      if (frame) write(*frame, &ignored);
    }
    close();
  }

  void close() {
    asio::error_code ignored;
    if (socket_.is_open()) {
      socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
    }
  }

  bool isOpen() const { return socket_.is_open(); }

 private:
  static std::string reason(const asio::error_code& ec) {
    return ec == asio::error::timed_out || ec == asio::error::operation_aborted
               ? "timed out"
               : ec.message();
  }

  std::optional<wire::Message> protocolFailure(std::string* error) {
    *error = "malformed frame from the host: " + decoder_.error();
    abort(decoder_.error());
    return std::nullopt;
  }

  bool write(const wire::Bytes& frame, std::string* error) {
    asio::error_code ec = asio::error::timed_out;
    asio::async_write(socket_, asio::buffer(frame),
                      [&](const asio::error_code& e, std::size_t) { ec = e; });
    if (!run(timeouts_.read, [&] { socket_.cancel(); }) || ec) {
      *error = "cannot send to the host: " + reason(ec);
      close();
      return false;
    }
    return true;
  }

  // Runs the pending operation; false when it had to be cancelled.
  template <class Cancel>
  bool run(std::chrono::milliseconds timeout, Cancel cancel) {
    io_.restart();
    io_.run_for(timeout);
    if (io_.stopped()) return true;
    cancel();
    io_.restart();
    io_.run();
    return false;
  }

  Timeouts timeouts_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  wire::Decoder decoder_;
  std::array<std::uint8_t, 16 * 1024> buffer_{};
};

ClientKit::ClientKit(Timeouts timeouts) : timeouts_(timeouts) {}
ClientKit::~ClientKit() = default;

void ClientKit::setError(std::string text) { lastError_ = std::move(text); }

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
                            std::move(*password));
  return ok;
}

bool ClientKit::connectTo(const std::string& host, std::uint16_t port,
                          const std::string& userId, std::string password) {
  release();
  wire::Login login{userId, std::move(password)};
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wiper{login.password};
  if (std::string why = wire::checkMessage(login); !why.empty()) {
    setError("cannot log in: " + why);
    return false;
  }
  auto session = std::make_unique<Session>(timeouts_);
  std::string error;
  if (!session->open(host, port, &error)) {
    setError(error);
    return false;
  }
  auto expect = [&](auto accept) -> bool {
    for (;;) {
      auto m = session->receive(&error);
      if (!m) return false;
      if (auto* n = std::get_if<wire::Notice>(&*m)) {
        notices_.push_back(n->text);
        continue;
      }
      if (auto* e = std::get_if<wire::Error>(&*m)) {
        error = "the host ended the session: " + e->text;
        session->close();
        return false;
      }
      return accept(*m);
    }
  };
  bool ok = session->send(wire::Hello{}, &error) &&
            expect([&](const wire::Message& m) {
              if (auto* h = std::get_if<wire::Hello>(&m);
                  h && h->version == wire::kProtocolVersion)
                return true;
              error = "the host does not speak protocol version " +
                      std::to_string(wire::kProtocolVersion);
              session->abort("unexpected greeting");
              return false;
            });
  ok = ok && session->send(login, &error);
  ok = ok && expect([&](const wire::Message& m) {
         if (std::holds_alternative<wire::LoginOk>(m)) return true;
         if (auto* r = std::get_if<wire::LoginRefused>(&m)) {
           error = "login refused" +
                   (r->reason.empty() ? std::string() : ": " + r->reason);
           session->close();
           return false;
         }
         error = std::string("unexpected ") + wire::typeName(wire::typeOf(m)) +
                 " during login";
         session->abort(error);
         return false;
       });
  if (!ok) {
    setError(error);
    deliverNotices();
    return false;
  }
  session_ = std::move(session);
  lastError_.clear();
  deliverNotices();
  return true;
}

Reply ClientKit::request(const std::string& text,
                         const std::optional<std::string>& data) {
  Reply reply;
  if (!connected()) {
    setError("not connected");
    return reply;
  }
  std::string error;
  pollNotices();
  if (!connected()) {
    if (lastError_.empty()) setError("not connected");
    return reply;
  }
  if (!session_->send(wire::Command{text, data}, &error)) {
    setError(error.empty() ? "not connected" : error);
    deliverNotices();
    return reply;
  }
  return awaitReply(std::nullopt, "the host refused the request");
}

Reply ClientKit::awaitReply(std::optional<wire::Message> first,
                            const char* refused) {
  Reply reply;
  std::string error;
  for (;;) {
    std::optional<wire::Message> m = std::move(first);
    first.reset();
    if (!m) m = session_->receive(&error);
    if (!m) {
      setError(error);
      break;
    }
    if (auto* n = std::get_if<wire::Notice>(&*m)) {
      notices_.push_back(n->text);
    } else if (auto* t = std::get_if<wire::ReplyText>(&*m)) {
      reply.kind = Reply::Kind::kText;
      reply.text = std::move(t->text);
      break;
    } else if (auto* st = std::get_if<wire::ReplyStatus>(&*m)) {
      reply.kind = Reply::Kind::kStatus;
      reply.status = st->status;
      reply.data = std::move(st->data);
      break;
    } else if (std::holds_alternative<wire::ReplyRefused>(*m)) {
      reply.kind = Reply::Kind::kRefused;
      setError(refused);
      break;
    } else if (auto* e = std::get_if<wire::Error>(&*m)) {
      setError("the host ended the session: " + e->text);
      session_->close();
      break;
    } else {
      setError(std::string("unexpected ") + wire::typeName(wire::typeOf(*m)) +
               " from the host");
      session_->abort(lastError_);
      break;
    }
  }
  deliverNotices();
  return reply;
}

std::string ClientKit::sendCommand(const std::string& text) {
  Reply r = request(text);
  if (r.kind == Reply::Kind::kText) return r.text;
  if (r.kind == Reply::Kind::kStatus)
    return r.data.substr(0, r.data.find('\0'));
  return {};
}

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

Reply ClientKit::uploadFile(const std::string& text,
                            const std::string& localPath) {
  Reply reply;
  std::error_code ec;
  const auto size = std::filesystem::file_size(localPath, ec);
  if (ec || !std::filesystem::is_regular_file(localPath)) {
    setError("cannot read " + localPath + ": no such file");
    return reply;
  }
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
  if (!connected()) {
    setError("not connected");
    return reply;
  }
  pollNotices();
  if (!connected()) {
    if (lastError_.empty()) setError("not connected");
    return reply;
  }
  std::string error;
  if (!session_->send(wire::UploadBegin{text, static_cast<std::uint32_t>(size)},
                      &error)) {
    setError(error.empty() ? "not connected" : error);
    deliverNotices();
    return reply;
  }
  std::optional<wire::Message> early;
  auto lookForEarlyReply = [&]() {
    if (!session_->readAvailable(&error) && !session_->hasMessage())
      return false;
    while (session_->hasMessage()) {
      auto m = session_->take();
      if (auto* n = std::get_if<wire::Notice>(&*m)) {
        notices_.push_back(n->text);
      } else {
        early = std::move(m);
        break;
      }
    }
    return true;
  };
  std::string chunk(wire::kMaxChunk, '\0');
  std::uint64_t sent = 0;
  bool ok = true;
  while (ok && sent < size) {
    if (!lookForEarlyReply()) {
      ok = false;
      break;
    }
    if (early) break;
    in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(
                              chunk.size(), size - sent)));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;  // the file shrank; the host sees a short upload
    sent += got;
    ok = session_->send(wire::UploadChunk{chunk.substr(0, got)}, &error);
  }
  if (ok && !early) {
    ok = lookForEarlyReply();
    if (ok && !early) ok = session_->send(wire::UploadEnd{}, &error);
  }
  if (!ok) {
    setError(error);
    deliverNotices();
    return reply;
  }
  return awaitReply(std::move(early), "the host refused the upload");
}

std::string ClientKit::upload(const std::string& text,
                              const std::string& localPath) {
  Reply r = uploadFile(text, localPath);
  if (r.kind == Reply::Kind::kText) return r.text;
  if (r.kind != Reply::Kind::kStatus) return {};
  if (!r.data.empty() && r.data.back() == '\0')
    return r.data.substr(0, r.data.find('\0'));
  return std::to_string(r.status);
}

void ClientKit::pollNotices() {
  if (!session_ || !session_->isOpen()) return;
  std::string error;
  const bool alive = session_->readAvailable(&error);
  while (session_->hasMessage()) {
    auto m = session_->take();
    if (auto* n = std::get_if<wire::Notice>(&*m)) {
      notices_.push_back(n->text);
    } else if (auto* e = std::get_if<wire::Error>(&*m)) {
      setError("the host ended the session: " + e->text);
      session_->close();
    } else {
      setError(std::string("unexpected ") + wire::typeName(wire::typeOf(*m)) +
               " from the host");
      session_->abort(lastError_);
    }
  }
  if (!alive && session_->isOpen()) {
    setError(error);
    if (session_->decoderFailed())
      session_->abort(error);
    else
      session_->close();
  }
  deliverNotices();
}

void ClientKit::deliverNotices() {
  std::vector<std::string> pending;
  pending.swap(notices_);
  for (const std::string& text : pending) {
    if (text == wire::kSessionShutdown && session_) session_->close();
    if (handler_) handler_(text);
  }
}

void ClientKit::unregisterApp() {
  appName_.clear();
  appDirectory_.clear();
  handler_ = nullptr;
}

void ClientKit::release() {
  session_.reset();
  notices_.clear();
}

bool ClientKit::connected() const { return session_ && session_->isOpen(); }

}  // namespace kit
