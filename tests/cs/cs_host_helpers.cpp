/*
 * Builds the host roots, the running hosts and the clients that the service tests share. A root
 * comes first: makeRoot writes its message file and accounts and lets go of the files before
 * HostRunner opens the same root. HostRunner starts the service before it starts the loop thread,
 * so set-up has the host to itself; stop() undoes this in reverse. Failures are recorded with
 * gtest and control still returns to the caller. RawClient keeps one decoder across its calls, so
 * bytes received beyond one message wait there for the next.
 */
#include "cs/cs_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "bbshost/cli/cli.h"
#include "bbshost/store/accounts.h"
#include "bbshost/store/database.h"
#include "bbshost/store/keyed_file.h"
#include "records/user_mark.h"

namespace cstest {

// A file that cannot be opened reads as an empty string. Binary mode keeps NUL and CR bytes as
// they are.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream closes on return, so a process started afterwards reads the complete file.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string name = fs::relative(entry.path(), dir).generic_string();
    if (entry.is_directory()) name += '/';
    names.push_back(name);
  }
  // Directory iteration has no defined order; sorting lets a test compare two trees directly.
  std::sort(names.begin(), names.end());
  return names;
}

void makeRoot(const fs::path& root, const RootSpec& layout) {
  bbs::Status made =
      bbs::initRoot(root, fs::path(TORVS_MODULE_DIR) / "TORVSH.so");
  // A failed ASSERT leaves makeRoot only, so the calling test or fixture runs on.
  ASSERT_TRUE(made) << made.message();
  std::string messages = readFile(root / "TORVSH.MCV");
  for (const auto& [number, value] : layout.options) {
    // An option line is the number, a word and a value in braces: with {8, "18"} the braces of
    // option 8 end up holding 18. The line anchor and the blank after the number keep 8 from
    // matching 18 or 80. A number the file lacks changes nothing.
    std::regex line("^(" + std::to_string(number) + "\\s+\\w+\\s+)\\{[^}]*\\}",
                    std::regex::multiline);
    messages = std::regex_replace(messages, line, "$1{" + value + "}");
  }
  writeFile(root / "TORVSH.MCV", messages);

  auto db = bbs::Database::open((root / bbs::kHostDatabaseName).string(),
                                bbs::OpenMode::openExisting);
  ASSERT_TRUE(db) << db.status().message();
  bbs::AccountStore accounts(*db.value(), bbs::PasswordCost::minimum);
  // The audience tests count on these ages and sexes: 40 and M here, 30 and F for ALICE.
  bbs::Account sysop{kOperator, 40, 'M', "SYSOP", {"SYSOP"}};
  ASSERT_TRUE(accounts.add(sysop, kOperatorPassword));
  bbs::Account alice{kUser, 30, 'F', "USER", {}};
  ASSERT_TRUE(accounts.add(alice, kUserPassword));

  const std::string users = (root / bbs::kUserDatabaseName).string();
  if (layout.counter) {
    auto file = bbs::KeyedFile::open(users, nullptr);
    ASSERT_TRUE(file) << file.status().message();
    // The whole struct is stored as bytes, so it starts zeroed to leave no stray ones behind the
    // short strings.
    torvsh::UserMark mark{};
    std::strcpy(mark.userId, torvsh::kCounterUser);
    std::strcpy(mark.moduleTag, torvsh::kModuleTag);
    mark.lastId = *layout.counter;
    ASSERT_TRUE(file.value()->insert(&mark, sizeof mark));
  }
}

bbs::ClientServerOptions testOptions() {
  bbs::ClientServerOptions o;
  // Port 0 lets the system choose a free port; the service reports which one.
  o.listen = "127.0.0.1:0";
  o.failureDelay = std::chrono::milliseconds(1);
  return o;
}

std::unique_ptr<bbs::Host> openStartedHost(const fs::path& root,
                                           const fs::path& passwordHelper) {
  bbs::HostOptions hostOptions;
  hostOptions.passwordCost = bbs::PasswordCost::minimum;
  hostOptions.passwordHelper = passwordHelper;
  auto host = bbs::Host::open(root, hostOptions);
  if (!host) {
    // ASSERT cannot be used in a function that returns a value, hence ADD_FAILURE and null.
    ADD_FAILURE() << host.status().message();
    return nullptr;
  }
  bbs::Status started = host.value()->startModules();
  if (!started) {
    ADD_FAILURE() << started.message();
    return nullptr;
  }
  return std::move(host.value());
}

HostRunner::HostRunner(const fs::path& root, bbs::ClientServerOptions options,
                       const fs::path& passwordHelper)
    : root_(root) {
  host_ = openStartedHost(root, passwordHelper);
  if (host_ == nullptr) return;
  service_ = std::make_unique<bbs::ClientServerService>(std::move(options));
  bbs::Status listening = service_->start(*host_);
  if (!listening) {
    ADD_FAILURE() << listening.message();
    return;
  }
  // Read before the loop thread exists. After a failed start the port stays 0 and there is no
  // thread to join.
  port_ = service_->port();
  loop_ = std::thread([this] { (void)host_->run(); });
}

HostRunner::~HostRunner() { stop(); }

// The host is told to stop on its own loop thread, and the join comes before the service is
// touched from here. The service goes before the host it was started on. A second call finds
// nothing left to do.
void HostRunner::stop() {
  if (loop_.joinable()) {
    asio::post(host_->io(), [this] { host_->stop(); });
    loop_.join();
  }
  if (service_) service_->stop();
  service_.reset();
  host_.reset();
}

bool HostRunner::callbacksFinished() {
  // Each onLoop() is a round trip through the loop, so queued work gets its turn between two
  // looks. The bound counts rounds, not time.
  for (int round = 0; round < 100000; ++round) {
    if (onLoop([this] { return service_->activeCallbackSessions(); }) == 0) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<kit::ClientKit> logIn(const HostRunner& runner,
                                      const std::string& user,
                                      const std::string& password) {
  auto client = std::make_unique<kit::ClientKit>();
  // The kit is returned even when the login fails, so the pointer is not null.
  EXPECT_TRUE(client->connectTo("127.0.0.1", runner.port(), user, password))
      << client->lastError();
  return client;
}

int connectLoopback(uint16_t port, const char* source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != nullptr) {
    sockaddr_in from{};
    // The source port stays 0, so the system picks one.
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ADD_FAILURE() << "cannot bind to " << source << ": "
                    << std::strerror(errno);
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Sends small pieces at once instead of gathering them, which matters to a client that drips
  // bytes.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
      0) {
    ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
  }
  return fd;
}

RawClient::RawClient(uint16_t port, const char* source)
    : fd_(connectLoopback(port, source)) {}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets the destructor run after an explicit close() without closing the descriptor twice.
  fd_ = -1;
}

void RawClient::sendBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that ends the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the host may have closed; reads will tell
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void RawClient::send(const wire::Message& message) {
  auto frame = wire::encode(message);
  ASSERT_TRUE(frame) << wire::checkMessage(message);
  sendBytes(std::string_view(reinterpret_cast<const char*>(frame->data()),
                             frame->size()));
}

std::optional<wire::Message> RawClient::next() {
  char buffer[16384];
  // One recv() may bring part of a frame or several frames; a message already decoded is returned
  // without reading.
  while (!decoder_.hasMessage()) {
    if (decoder_.failed()) return std::nullopt;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    decoder_.feed(std::string_view(buffer, static_cast<size_t>(n)));
  }
  return decoder_.next();
}

bool RawClient::closedByHost() {
  char buffer[4096];
  if (decoder_.hasMessage()) return false;
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    // A reset also means the host closed; a read that timed out does not.
    if (n < 0) return errno == ECONNRESET;
    decoder_.feed(std::string_view(buffer, static_cast<size_t>(n)));
    if (decoder_.hasMessage()) return false;
  }
}

bool RawClient::answersWithin(std::chrono::milliseconds pace) {
  // A decoded message has left the socket, so poll() would not see it.
  if (decoder_.hasMessage()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(pace.count())) > 0;
}

bool RawClient::logIn(const std::string& user, const std::string& password) {
  send(wire::Hello{});
  auto hello = next();
  if (!hello || !std::holds_alternative<wire::Hello>(*hello)) return false;
  send(wire::Login{user, password});
  auto reply = next();
  return reply && std::holds_alternative<wire::LoginOk>(*reply);
}

std::string Mailing::fields() const {
  std::string out;
  for (const std::string* f :
       {&from, &topic, &distribution, &userClass, &userKey, &minAge, &maxAge,
        &sex, &receipt, &days, &hold, &attachment, &text}) {
    out += *f;
    out += '\t';
  }
  return out;
}

std::optional<int32_t> add(kit::ClientKit& kit, const Mailing& mailing,
                           const std::string& parameter) {
  kit::Reply reply =
      kit.request("sa:torvsh_add " + parameter, mailing.fields());
  // Any reply but status 1 counts as not stored; with status 1 the data holds the identifier.
  if (reply.kind != kit::Reply::Kind::kStatus || reply.status != 1) {
    return std::nullopt;
  }
  return wire::int32FromData(reply.data);
}

std::vector<std::string> tabFields(const std::string& reply) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < reply.size()) {
    size_t tab = reply.find('\t', start);
    if (tab == std::string::npos) {
      // Marks a last field without its TAB: "a\tb" gives "a" and "b<no TAB>", while "a\tb\t" gives
      // "a" and "b".
      fields.push_back(reply.substr(start) + "<no TAB>");
      break;
    }
    fields.push_back(reply.substr(start, tab - start));
    start = tab + 1;
  }
  return fields;
}

}  // namespace cstest
