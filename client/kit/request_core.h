// RequestCore: the client side of one client/server session without a
// socket. The driver writes the frames it returns and feeds it the bytes the
// host sent; the core decodes them (wire::Decoder), keeps the session's
// phase (greeting, login, ready, waiting for a reply, ended), collects
// notices and holds the reply to the request in flight.
//
// Single-threaded; one object per connection, owned by its driver (the
// blocking ClientKit, or any event-loop driver). Nothing here blocks or
// fails loudly: a host that breaks the protocol (a malformed frame, a
// message out of place, its own Error frame) ends the session, with error()
// saying why and, where the protocol asks the client to tell the host,
// takeAbort() giving the Error frame to send before closing. Frames that
// carry a password are marked so the driver can wipe them once written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/core/error.h"
#include "wire/frame.h"

namespace kit {

// One reply as it came, for callers that need more than a text.
struct Reply {
  enum class Kind { kText, kStatus, kRefused, kFailed };
  Kind kind = Kind::kFailed;
  std::string text;         // kText: the reply text
  std::int16_t status = 0;  // kStatus
  std::string data;         // kStatus: the data block, verbatim
  std::string reason;       // kRefused: the host's reason, when it gave one
};

// Begins the error of a connection whose host does not speak this protocol
// at all (a telnet, SSH or TLS port), told by its first bytes.
inline constexpr const char* kNotClientServerPort = "not a client/server port";

class RequestCore {
 public:
  enum class Phase { greeting, greeted, login, ready, waiting, ended };

  // The Hello frame that opens the session.
  wire::Bytes start();
  // The Login frame, once the host's greeting has come (phase greeted).
  core::Result<wire::Bytes> login(const std::string& userId,
                                  const std::string& password);
  // A command with its optional data block; phase ready -> waiting.
  core::Result<wire::Bytes> command(const std::string& text,
                                    const std::optional<std::string>& data);
  // An upload: its beginning (ready -> waiting), chunks and end. A reply
  // that comes while chunks go out ends the upload early (hasReply()).
  core::Result<wire::Bytes> uploadBegin(const std::string& text,
                                        std::uint32_t size);
  core::Result<wire::Bytes> uploadChunk(std::string bytes);
  core::Result<wire::Bytes> uploadEnd();

  // Bytes from the host, in the order they came.
  void feed(const std::uint8_t* data, std::size_t size);
  // The transport failed ("the host closed the connection").
  void lost(const std::string& why);

  Phase phase() const { return phase_; }
  // Still waiting for the host: greeting, login or a reply.
  bool awaiting() const {
    return phase_ == Phase::greeting || phase_ == Phase::login ||
           phase_ == Phase::waiting;
  }
  bool ended() const { return phase_ == Phase::ended; }
  bool hasReply() const { return reply_.has_value(); }
  // The reply to the request, once (kRefused for a refusal).
  std::optional<Reply> takeReply();
  std::vector<std::string> takeNotices();
  // The Error frame to send the host before closing, once.
  std::optional<wire::Bytes> takeAbort();
  // Why the session ended, or why the last request or login failed.
  const std::string& error() const { return error_; }

 private:
  void take(wire::Message message);
  void end(std::string why);
  void abort(std::string why, const std::string& toHost);
  core::Result<wire::Bytes> frame(const wire::Message& m, Phase required,
                                  Phase next);

  // Why the greeting's first bytes cannot be a frame, or empty.
  std::string foreignGreeting(const std::uint8_t* data, std::size_t size);

  wire::Decoder decoder_;
  Phase phase_ = Phase::greeting;
  bool heardFromHost_ = false;
  bool uploading_ = false;
  std::optional<Reply> reply_;
  std::vector<std::string> notices_;
  std::optional<wire::Bytes> abort_;
  std::string error_;
};

}  // namespace kit
