// Fixture pieces for the client/server service tests: a fresh host root in
// a temporary directory, a running host with the service on a free port of
// 127.0.0.1, and a raw frame client for what the kit would never send.
//
// HostRunner starts the host's loop on a thread of its own; the test thread
// is then a client and touches the host only through onLoop(), which runs a
// function on the loop thread and waits for its result. stop() (also the
// destructor) stops the loop, joins the thread, stops the service and
// closes the host.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bbshost/cs/cs_service.h"
#include "bbshost/runtime/host.h"
#include "client/kit/client_kit.h"
#include "support/temp_dir.h"
#include "wire/frame.h"

namespace cstest {

namespace fs = std::filesystem;

inline constexpr const char* kOperator = "SYSOP";
inline constexpr const char* kOperatorPassword = "op-secret-1";
inline constexpr const char* kUser = "ALICE";
inline constexpr const char* kUserPassword = "alice-secret";

using TempDir = bbs::testing::TempDir;

struct RootSpec {
  // Message-file options by number, replacing the shipped values.
  std::map<int, std::string> options = {{8, "18"}, {9, "99"}, {12, "YES"}};
  // When set, the last mailing identifier handed out.
  std::optional<int32_t> counter;
};

// Makes ROOT as `bbshost init` would, with TORVSH configured and the
// accounts SYSOP (operator key) and ALICE (no key).
void makeRoot(const fs::path& root, const RootSpec& layout = {});

// Options for tests: short logon delay, everything else as shipped.
bbs::ClientServerOptions testOptions();

// The host of ROOT with cheap password hashing and its modules started;
// null (and the test failed) when either fails. With passwordHelper, its
// password checks run in that helper program.
std::unique_ptr<bbs::Host> openStartedHost(const fs::path& root,
                                           const fs::path& passwordHelper = {});

class HostRunner {
 public:
  explicit HostRunner(const fs::path& root,
                      bbs::ClientServerOptions options = testOptions(),
                      const fs::path& passwordHelper = {});
  ~HostRunner();
  HostRunner(const HostRunner&) = delete;
  HostRunner& operator=(const HostRunner&) = delete;

  uint16_t port() const { return port_; }
  const fs::path& root() const { return root_; }

  template <class F>
  auto onLoop(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(host_->io(), [&task] { task(); });
    return result.get();
  }
  bbs::Host& host() { return *host_; }
  bbs::ClientServerService& service() { return *service_; }

  // Lets the loop run until no callback session of a logged-in connection
  // is being served; false if that never happens.
  bool callbacksFinished();
  void stop();

 private:
  fs::path root_;
  std::unique_ptr<bbs::Host> host_;
  std::unique_ptr<bbs::ClientServerService> service_;
  std::thread loop_;
  uint16_t port_ = 0;
};

// A kit session logged in on the runner's port; fails the test when the
// login does not succeed.
std::unique_ptr<kit::ClientKit> logIn(
    const HostRunner& runner, const std::string& user = kOperator,
    const std::string& password = kOperatorPassword);

// A blocking TCP socket connected to 127.0.0.1:port (from the loopback
// address source when given) whose reads give up after 20 s; the test
// fails when it cannot connect.
int connectLoopback(uint16_t port, const char* source = nullptr);

// A raw TCP client speaking frames; reads give up after 20 s.
class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* source = nullptr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(const wire::Message& message);
  void sendBytes(std::string_view bytes);
  // The next message; nothing at end of stream or on a bad frame.
  std::optional<wire::Message> next();
  // Reads until the host closes: true when it did (no message came).
  bool closedByHost();
  // Waits at most `pace` for the host to send something or close; true
  // when it did. A pace for a client that drips bytes, not a deadline.
  bool answersWithin(std::chrono::milliseconds pace);
  // Hello and Login; true on LoginOk.
  bool logIn(const std::string& user, const std::string& password);
  void close();

 private:
  int fd_ = -1;
  wire::Decoder decoder_;
};

// The 13 add fields, each ended by a TAB.
struct Mailing {
  std::string from = "SYSOP", topic = "Topic", distribution = "ALL",
              userClass = "", userKey = "", minAge = "0", maxAge = "0",
              sex = "2", receipt = "NO", days = "30", hold = "NO",
              attachment = "", text = "Hello\rWorld";
  std::string fields() const;
};

// Sends the add command; the stored identifier, or nothing.
std::optional<int32_t> add(kit::ClientKit& kit, const Mailing& mailing,
                           const std::string& parameter = "-1");
std::vector<std::string> tabFields(const std::string& reply);
std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& bytes);
// Every path under dir, relative, sorted; directories end with '/'.
std::vector<std::string> tree(const fs::path& dir);

}  // namespace cstest
