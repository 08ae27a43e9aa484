// ClientServerSession: the client/server protocol of one connection,
// without a socket.
//
// Bytes from the client go in through receive(); frames for the client and
// the actions the session needs leave through its Owner: check a login,
// take a session place, run a module's routine, finish an upload on the
// file worker, wait before a refusal, close. The answers come back through
// loginChecked(), refusalDelayed() and uploadFinished(); timeUp() tells of
// the login or idle deadline. Tests drive it byte by byte; the
// client/server service puts a socket, TLS and timers under it.
// Single-threaded: every call, and every Owner call the session makes,
// happens on the caller's thread (the host's loop).
//
// The conversation (framing of wire/frame.h): Hello with a version the
// host speaks, answered with the same; then Login, whose check runs
// outside (Owner::checkLogin) while later frames wait unread. A refusal
// is answered after the failure delay with "invalid user-id or password"
// whatever was wrong, and counted in the LogonGuard; an address it bans
// gets Error "too many failed logons; try again in N minutes". Logged in,
// every Command gets exactly one reply: host:limits from the limits, the
// others from the module whose client application the command names (a
// data block or "saf:" to the field-command routine, else the command
// routine), ReplyRefused with a reason for a user without the operator
// key, an unknown application or too many fields. An UploadBegin the
// module accepts opens an UploadWriter; its chunks are written, its end
// finishes the file on the file worker and runs the module's upload-done
// routine, whose answer (or ReplyStatus 0) is the reply. A refused upload's
// chunks are dropped until its UploadEnd. Malformed or unexpected frames
// are answered with Error, then the session closes.
//
// Closing: close() sends its last frame, if any, and tells the Owner once
// (Owner::closed); withheld() closes the same way with its Error written
// past held output (Owner::sendPastGate); lost() is the peer gone. After either the session
// takes no input and sends nothing the Owner did not ask for; abandon()
// then ends an upload still being received (removing its file, telling the
// module). Reading pauses while more than maxQueuedOutput bytes wait to be
// written; resume() goes on once they are out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bbshost/cs/upload_writer.h"
#include "bbshost/runtime/client_call.h"
#include "bbshost/store/accounts.h"
#include "wire/frame.h"

namespace bbs {

class LogonGuard;

// Limits one service's sessions share; the service may change
// maxUploadBytes between calls.
struct ClientServerLimits {
  size_t maxFields = 256;             // fields of one data block
  size_t maxQueuedOutput = 2u << 20;  // reading pauses above this
  uint64_t maxUploadBytes = 16u << 20;
  std::chrono::milliseconds failureDelay{1'000};  // before LoginRefused
};

class ClientServerSession final {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    // One encoded frame for the client, in order.
    virtual void sendFrame(std::string_view frame) = 0;
    // A frame written at once, past output held for writes not yet on
    // disk, which is dropped from then on.
    virtual void sendPastGate(std::string_view frame) = 0;
    // Bytes sent and not yet written to the client.
    virtual size_t queuedBytes() const = 0;
    // Runs fn once what was sent so far is durable (true) or has failed.
    virtual void afterDurable(std::function<void(bool durable)> fn) = 0;
    // The session takes input again.
    virtual void readMore() = 0;
    // Checks the password, which it wipes once handed on; answered with
    // loginChecked().
    virtual void checkLogin(const std::string& userId,
                            std::string password) = 0;
    // Whether the account may use the client/server channel's commands.
    virtual bool accessAllowed(const Account* account) = 0;
    // Takes a logged-in session's place; false when there is none.
    virtual bool takeSessionPlace(bool isOperator) = 0;
    // After LoginOk was sent (audit, callback sessions, idle deadline).
    virtual void loggedIn(const Account& account) = 0;
    // A login was refused (audit, admission); bans are the session's.
    virtual void loginFailed() = 0;
    // Answered with refusalDelayed() after the delay.
    virtual void delayRefusal(std::chrono::milliseconds delay) = 0;
    // The module that serves a client application, if any.
    virtual std::optional<size_t> findClientApp(const std::string& name) = 0;
    // Runs a module's client routine with the call.
    virtual void runRoutine(ClientCall& call, size_t module,
                            ClientRoutine routine) = 0;
    // Runs upload->finish() away from the loop, then uploadFinished().
    virtual void finishUpload(std::shared_ptr<UploadWriter> upload) = 0;
    // The session entered closing through close(); its last frame is sent.
    virtual void closed() = 0;
  };

  ClientServerSession(
      Owner& owner, const ClientServerLimits& limits, LogonGuard& guard,
      std::function<std::chrono::steady_clock::time_point()> clock,
      std::string address);
  ~ClientServerSession();
  ClientServerSession(const ClientServerSession&) = delete;
  ClientServerSession& operator=(const ClientServerSession&) = delete;

  // At connect: false (and closed) when the address is banned.
  bool start();
  void receive(std::string_view bytes);
  // Goes on with frames already received (after a pause).
  void resume();
  // Whether a paused session may go on now that queued bytes wait.
  bool mayResume(size_t queued);

  // The login check's outcome: the account, or none for a refusal.
  void loginChecked(std::optional<Account> account);
  void refusalDelayed();
  // The file work of finishUpload() is over; outcome is finish()'s.
  void uploadFinished(std::shared_ptr<UploadWriter> upload, bool inPlace);
  // The login or idle deadline passed.
  void timeUp();

  // Closes with the last frame, if any.
  void close(std::optional<wire::Message> last);
  // The output of writes that could not be stored was dropped: closes
  // with Error "the host could not store its work", sent past the output
  // still held, which may belong to writes that failed as well.
  void withheld();
  // The peer is gone; false when the session was closing already.
  bool lost();
  // Ends an upload being received: its file goes and the module is told.
  void abandon();

  bool closing() const { return phase_ == Phase::closing; }
  bool loggedIn() const { return account_.has_value(); }
  const std::optional<Account>& account() const { return account_; }
  // The password is being checked.
  bool checking() const { return checking_; }
  // Closed at the login deadline.
  bool timedOut() const { return timedOut_; }
  // "logon", "client", "transfer" or "closing".
  std::string doing() const;
  const std::string& address() const { return address_; }
  // The Error text for a banned address.
  std::string bannedText() const;

 private:
  class Request;
  enum class Phase {
    hello,       // waiting for the client's Hello
    login,       // waiting for Login
    loginWait,   // a Login is being checked, or its refusal delayed
    ready,       // logged in, waiting for a request
    uploading,   // receiving an accepted upload's chunks
    finishing,   // an upload's file is being synced and renamed
    discarding,  // a refused upload's chunks are dropped until UploadEnd
    closing,
  };

  void pump();
  void handle(wire::Message& message);
  void handleLogin(wire::Login& login);
  void handleRequest(wire::Message& message);
  void runCommand(const wire::Command& command);
  void beginUpload(const wire::UploadBegin& begin);
  void endUpload();
  void runUploadDone(size_t module, bool answer,
                     const UploadWriter* received = nullptr);
  std::optional<size_t> resolve(std::string_view text, std::string* why);
  void send(const wire::Message& message, bool pastGate = false);
  void closeWith(std::optional<wire::Message> last, bool pastGate);
  bool banned() const;

  Owner& owner_;
  const ClientServerLimits& limits_;
  LogonGuard& guard_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  std::string address_;
  Phase phase_ = Phase::hello;
  uint16_t version_ = wire::kProtocolVersion;  // the client's, from Hello
  wire::Decoder decoder_;
  std::optional<Account> account_;
  host::ClientSession clientSession_{};
  std::optional<UploadWriter> upload_;
  size_t uploadModule_ = 0;
  int transferOutcome_ = 0;
  bool checking_ = false;
  bool timedOut_ = false;
  bool paused_ = false;
  bool refusalBans_ = false;  // the delayed refusal ends in a ban
  bool lost_ = false;
};

}  // namespace bbs
