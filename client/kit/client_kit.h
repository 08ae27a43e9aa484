// ClientKit: the client side of the host's client/server channel.
//
// One object is one application's registration and at most one session
// with a host. Every operation blocks the calling thread until it is done
// or has timed out (connect and read timeouts, Timeouts below), sends one
// request at a time and is not safe to call from two threads at once.
// Failures are values: false, the empty text or -1, with lastError() saying
// why ("cannot connect to 127.0.0.1:2324: Connection refused"). A session
// that failed (timeout, closed by the host, a malformed frame) is closed;
// later requests fail until the next connect. Notices from the host are
// collected while a reply is read, or by pollNotices(), and handed to the
// NoticeHandler just before the operation returns, so a handler may call
// release() safely; after "Session shutdown" the session is closed.
// Passwords are used for the login frame and wiped; the kit never stores,
// logs or returns them. docs/client-kit.md describes profiles and paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/error.h"
#include "client/kit/profiles.h"
#include "client/kit/request_core.h"
#include "wire/frame.h"

namespace kit {

using NoticeHandler = std::function<void(const std::string& text)>;
// Told how many of an upload's bytes have gone out, after each chunk, on the
// thread that runs the upload.
using UploadProgress =
    std::function<void(std::uint64_t sent, std::uint64_t total)>;
// Gives the password for the profile's user; nothing to give up. Called at
// most once per connect.
using PasswordSource =
    std::function<std::optional<std::string>(const Profile& profile)>;

struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds read{30'000};
};

// The kit's home directory: $TORVS_HOME, else $XDG_CONFIG_HOME/torvs, else
// $HOME/.config/torvs; empty when none of them is set (non-empty).
std::string homeDirectory();

class ClientKit {
 public:
  explicit ClientKit(Timeouts timeouts = {});
  ~ClientKit();
  ClientKit(const ClientKit&) = delete;
  ClientKit& operator=(const ClientKit&) = delete;

  // Registers the application: needs a home directory, creates
  // home/<appName> (appDirectory()). False when there is no home directory,
  // the name is empty or not a plain name, or the directory cannot be made.
  bool registerApp(const std::string& appName, NoticeHandler handler);
  // Prepares the kit; call once after registerApp. Harmless to repeat.
  void startup();
  // Connects with the named profile of home/profiles.conf ("Default" falls
  // back to 127.0.0.1:2324, user SYSOP, when the file or the section is
  // missing) and logs in with the password the source gives.
  bool connect(const std::string& profileName, PasswordSource passwords);
  // Connects and logs in; closes any previous session first.
  bool connectTo(const std::string& host, std::uint16_t port,
                 const std::string& userId, std::string password);

  // The reply text; empty for a refused command or a failure.
  std::string sendCommand(const std::string& text);
  // Sends the command with data as its data block. The reply's data goes
  // into reply (at most capacity bytes) and its status into *status (when
  // not null); result: the bytes copied, 0 (and status 0) when refused or
  // failed, never negative.
  int sendWithData(const std::string& text, const std::string& data,
                   void* reply, int capacity, std::int16_t* status);
  // Sends the upload command and then the file in chunks. Result: a reply
  // text as is; a status reply's data up to its NUL ("OK"), or the status
  // in decimal when it has no text; empty when refused, failed, or the
  // file cannot be read (nothing is sent then).
  std::string upload(const std::string& text, const std::string& localPath);

  // The same three with the whole reply.
  Reply request(const std::string& text,
                const std::optional<std::string>& data = std::nullopt);
  Reply uploadFile(const std::string& text, const std::string& localPath);

  // Called after every chunk of later uploads; nullptr to stop.
  void setUploadProgress(UploadProgress progress) {
    progress_ = std::move(progress);
  }

  // Reads what the host has sent without waiting and delivers notices.
  void pollNotices();

  // Forgets the registration (handler and name); the session stays.
  void unregisterApp();
  // Closes the session and frees its buffers.
  void release();

  bool connected() const;
  bool registered() const { return !appName_.empty(); }
  // home/<appName>, empty when not registered.
  const std::string& appDirectory() const { return appDirectory_; }
  const std::string& lastError() const { return lastError_; }
  // The last failure as the client side's one error value.
  core::Error error() const { return core::Error{lastError_}; }

 private:
  class Session;

  void deliverNotices();
  void setError(std::string text);
  // Writes a frame of the session's core (wiped afterwards when secret);
  // false when it could not be made or sent (the session then ends).
  bool sendFrame(core::Result<wire::Bytes> frame, bool secret = false);
  // Reads until the core waits for nothing more, then settles.
  void awaitCore();
  // Takes the core's notices; when it has ended, tells the host why (if the
  // protocol asks it) and closes.
  void settle();
  // Connected and no notice has ended the session.
  bool beginRequest();
  // Waits for the request's reply; `refused` is the error for a refusal.
  Reply finishRequest(const char* refused);

  Timeouts timeouts_;
  std::string appName_;
  std::string appDirectory_;
  NoticeHandler handler_;
  UploadProgress progress_;
  std::unique_ptr<Session> session_;
  std::vector<std::string> notices_;
  std::string lastError_;
};

}  // namespace kit
