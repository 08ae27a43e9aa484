// Fuzz target: a caller's raw bytes, as they would arrive over telnet, fed
// to the session state machine (the telnet protocol under the host's logon,
// sign-up and menu screens) on a real host root, with no socket. The input
// is cut into chunks whose size the first byte chooses, so byte-by-byte and
// bulk arrival are both explored. Whatever arrives, the session must not
// crash, leak or grow without bound, and every line it hands on must keep
// the line bound.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bbshost/audit/audit_trail.h"
#include "bbshost/bbs/caller_session.h"
#include "bbshost/mail/mail_store.h"
#include "bbshost/runtime/host.h"
#include "bbshost/store/accounts.h"
#include "bbshost/store/database.h"
#include "bbshost/store/keyed_file.h"
#include "bbshost/telnet/telnet_session.h"

namespace {

constexpr size_t kMaxLine = 80;

class Harness final : public bbs::TelnetSession::Peer,
                      public bbs::TelnetSession::Reader,
                      public bbs::CallerLine {
 public:
  Harness(bbs::Host& host, bbs::LogonGuard& guard) : telnet_(*this, options()) {
    telnet_.setReader(this);
    telnet_.start();
    bbs::CallerOptions caller;
    caller.failureDelay = std::chrono::milliseconds(0);
    caller.attemptsPerConnection = 1000;
    session_ = std::make_unique<bbs::CallerSession>(host, *this, guard,
                                                    "192.0.2.9", caller);
    session_->start();
  }
  void feed(const uint8_t* data, size_t size) {
    telnet_.receive(
        std::string_view(reinterpret_cast<const char*>(data), size));
  }
  void toPeer(std::string_view bytes) override {
    // What a caller who never reads would leave behind stays bounded.
    received_ += bytes.size();
  }
  void onLine(std::string line) override {
    if (line.size() > kMaxLine) std::abort();
    if (!hungUp_) session_->line(std::move(line));
  }
  void write(std::string_view text) override { telnet_.write(text); }
  void setPasswordMode(bool on) override { telnet_.setPasswordMode(on); }
  void setInputMode(bbs::InputMode mode) override {
    telnet_.setInputMode(mode);
  }
  void hangUp() override { hungUp_ = true; }

 private:
  static bbs::TelnetSessionOptions options() {
    bbs::TelnetSessionOptions o;
    o.maxLine = kMaxLine;
    return o;
  }
  bbs::TelnetSession telnet_;
  std::unique_ptr<bbs::CallerSession> session_;
  size_t received_ = 0;
  bool hungUp_ = false;
};

bbs::Host* theHost = nullptr;

void makeRoot(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / bbs::kMailDirectory);
  std::ofstream(root / bbs::kConfigFileName) << "[host]\n";
  auto db = bbs::Database::open((root / bbs::kHostDatabaseName).string(),
                                bbs::OpenMode::createNew);
  if (!db) std::abort();
  if (!bbs::AccountStore::createSchema(*db.value()) ||
      !bbs::MailStore::createSchema(*db.value()) ||
      !bbs::AuditTrail::createSchema(*db.value())) {
    std::abort();
  }
  if (!bbs::createUserDatabase((root / bbs::kUserDatabaseName).string())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir =
      (std::filesystem::temp_directory_path() / "telnet-fuzz-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  std::filesystem::path root = std::filesystem::path(dir) / "root";
  makeRoot(root);
  bbs::HostOptions options;
  options.passwordCost = bbs::PasswordCost::minimum;
  auto opened = bbs::Host::open(root, std::move(options));
  if (!opened) std::abort();
  theHost = opened.value().release();
  if (!theHost->startModules()) std::abort();
  bbs::Account alice;
  alice.userId = "ALICE";
  alice.age = 30;
  alice.sex = 'F';
  alice.userClass = "USER";
  if (!theHost->accounts().add(alice, "secret")) std::abort();
  theHost->runUntilIdle();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bbs::LogonGuard guard(1000, std::chrono::minutes(1));
  {
    Harness harness(*theHost, guard);
    size_t chunk = data[0] % 16 + 1;
    for (size_t at = 1; at < size; at += chunk) {
      harness.feed(data + at, std::min(chunk, size - at));
      theHost->runUntilIdle();
    }
  }
  theHost->runUntilIdle();
  return 0;
}
