// Fuzz target: a client's raw bytes, as they would arrive on the
// client/server channel, fed to the protocol session with no socket and no
// host. The owner answers every action at once (a login "SYSOP" is good,
// any other is refused; "saf:" commands accept an upload into a temporary
// directory). The input is cut into chunks whose size the first byte
// chooses. Whatever arrives, the session must not crash or leak, every
// frame it sends must be well formed, and an upload must leave no
// temporary file behind.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/cs/client_server_session.h"
#include "bbshost/access/logon_guard.h"

namespace {

std::filesystem::path theDir;

class Harness final : public bbs::ClientServerSession::Owner {
 public:
  Harness()
      : guard_(3, std::chrono::minutes(10)),
        session_(
            *this, limits(), guard_,
            [] { return std::chrono::steady_clock::now(); }, "192.0.2.9") {
    session_.start();
  }
  ~Harness() override {
    session_.abandon();
    for (auto& fn : durable_) fn(false);
  }

  void feed(const uint8_t* data, size_t size) {
    session_.receive(
        std::string_view(reinterpret_cast<const char*>(data), size));
    settle();
  }

  void sendFrame(std::string_view frame) override {
    if (!decoder_.feed(frame) || decoder_.pending() != 0) std::abort();
    while (decoder_.next()) {
    }
  }
  void sendPastGate(std::string_view frame) override { sendFrame(frame); }
  size_t queuedBytes() const override { return 0; }
  void afterDurable(std::function<void(bool)> fn) override {
    durable_.push_back(std::move(fn));
  }
  void readMore() override {}
  void checkLogin(const std::string& userId, std::string) override {
    login_ = userId;
  }
  bool accessAllowed(const bbs::Account* account) override {
    return account != nullptr;
  }
  bool takeSessionPlace(bool) override { return true; }
  void loggedIn(const bbs::Account&) override {}
  void loginFailed() override {}
  void delayRefusal(std::chrono::milliseconds) override { delayed_ = true; }
  std::optional<size_t> findClientApp(const std::string& name) override {
    if (name == "torvsh") return 0;
    return std::nullopt;
  }
  void runRoutine(bbs::ClientCall& call, size_t,
                  bbs::ClientRoutine routine) override {
    switch (routine) {
      case bbs::ClientRoutine::fieldCommand:
        if (call.requestText().rfind("saf:", 0) == 0) {
          call.acceptUpload(theDir / "F");
        } else {
          call.replyStatus(1, call.fieldCount() > 0 ? call.field(0) : "");
        }
        break;
      case bbs::ClientRoutine::uploadDone:
        call.replyStatus(call.transferOutcome() != 0 ? 1 : 0, "");
        break;
      default:
        call.replyText(call.requestText());
    }
  }
  void finishUpload(std::shared_ptr<bbs::UploadWriter> upload) override {
    finishing_ = std::move(upload);
  }
  void closed() override {}

 private:
  static const bbs::ClientServerLimits& limits() {
    static const bbs::ClientServerLimits l = [] {
      bbs::ClientServerLimits v;
      v.maxUploadBytes = 1 << 16;
      v.maxFields = 8;
      return v;
    }();
    return l;
  }
  // Answers what the session asked for, as the host would later.
  void settle() {
    for (bool again = true; again;) {
      again = false;
      if (login_) {
        std::optional<bbs::Account> account;
        if (*login_ == "SYSOP") {
          account.emplace();
          account->userId = "SYSOP";
        }
        login_.reset();
        session_.loginChecked(std::move(account));
        again = true;
      }
      if (delayed_) {
        delayed_ = false;
        session_.refusalDelayed();
        again = true;
      }
      if (finishing_) {
        auto upload = std::move(finishing_);
        const bool inPlace = upload->finish();
        session_.uploadFinished(std::move(upload), inPlace);
        again = true;
      }
      auto durable = std::move(durable_);
      durable_.clear();
      for (auto& fn : durable) fn(true);
    }
  }

  bbs::LogonGuard guard_;
  bbs::ClientServerSession session_;
  wire::Decoder decoder_;
  std::optional<std::string> login_;
  bool delayed_ = false;
  std::shared_ptr<bbs::UploadWriter> finishing_;
  std::vector<std::function<void(bool)>> durable_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir =
      (std::filesystem::temp_directory_path() / "cs-fuzz-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  theDir = dir;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  {
    Harness harness;
    size_t chunk = data[0] % 64 + 1;
    for (size_t at = 1; at < size; at += chunk) {
      harness.feed(data + at, std::min(chunk, size - at));
    }
  }
  // Only a settled upload may remain, under its final name.
  for (const auto& entry : std::filesystem::directory_iterator(theDir)) {
    if (entry.path().filename() != "F") std::abort();
  }
  std::filesystem::remove(theDir / "F");
  return 0;
}
