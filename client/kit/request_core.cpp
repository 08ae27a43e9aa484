/*
 * Turns requests into encoded frames and the host's bytes into phase changes, notices and replies.
 * Outgoing calls pass through frame(), which checks and advances phase_; incoming bytes go from
 * feed() through the decoder to take(), which judges each message by that phase. The order is
 * start(), a greeting, login(), then one request at a time, each needing its reply before the
 * next. Once the session has ended, feed() ignores further bytes and frame() refuses requests.
 */
#include "client/kit/request_core.h"

#include <string_view>

#include "client/kit/profiles.h"

namespace kit {

wire::Bytes RequestCore::start() {
  phase_ = Phase::greeting;
  heardFromHost_ = false;
  return *wire::encode(wire::Hello{});
}

// The phase moves only after encoding succeeds, so a message that cannot be encoded leaves the
// session where it was and the caller may try again.
core::Result<wire::Bytes> RequestCore::frame(const wire::Message& m,
                                             Phase required, Phase next) {
  if (phase_ != required)
    return core::Error{phase_ == Phase::ended ? "not connected"
                                              : "the session is busy"};
  auto bytes = wire::encode(m);
  if (!bytes) return core::Error{"cannot send: " + wire::checkMessage(m)};
  phase_ = next;
  return std::move(*bytes);
}

core::Result<wire::Bytes> RequestCore::login(const std::string& userId,
                                             const std::string& password) {
  wire::Login m{userId, password};
  auto bytes = frame(m, Phase::greeted, Phase::login);
  // Clears this local copy of the password whether or not framing succeeded; the returned frame
  // still holds it.
  wipe(m.password);
  return bytes;
}

core::Result<wire::Bytes> RequestCore::command(
    const std::string& text, const std::optional<std::string>& data) {
  // Drops a reply nobody took, so that hasReply() cannot mistake it for the answer to this
  // command.
  reply_.reset();
  return frame(wire::Command{text, data}, Phase::ready, Phase::waiting);
}

core::Result<wire::Bytes> RequestCore::uploadBegin(const std::string& text,
                                                   std::uint32_t size) {
  reply_.reset();
  auto bytes =
      frame(wire::UploadBegin{text, size}, Phase::ready, Phase::waiting);
  uploading_ = bytes.ok();
  return bytes;
}

core::Result<wire::Bytes> RequestCore::uploadChunk(std::string bytes) {
  if (!uploading_ || reply_) return core::Error{"no upload in progress"};
  // The phase stays at waiting, since the host may reply at any point of the upload.
  return frame(wire::UploadChunk{std::move(bytes)}, Phase::waiting,
               Phase::waiting);
}

core::Result<wire::Bytes> RequestCore::uploadEnd() {
  if (!uploading_ || reply_) return core::Error{"no upload in progress"};
  // Cleared before the reply comes, so a later chunk or a second end is refused while the phase is
  // still waiting.
  uploading_ = false;
  return frame(wire::UploadEnd{}, Phase::waiting, Phase::waiting);
}

// Reads data[0] unchecked, so size must be at least 1, which feed() ensures. Only the first piece
// received is judged: a lone 0x16 already counts as TLS, while 0x16 0x41 falls through to the last
// test.
std::string RequestCore::foreignGreeting(const std::uint8_t* data,
                                         std::size_t size) {
  const std::string why = std::string(kNotClientServerPort) + ": it ";
  if (data[0] == 0xff)  // telnet's IAC, which begins its negotiation
    return why + "answered with telnet negotiation (is it the telnet port?)";
  if (size >= 4 &&
      std::string_view(reinterpret_cast<const char*>(data), 4) == "SSH-")
    return why + "answered with an SSH greeting (is it the SSH port?)";
  // A TLS alert or handshake record.
  if ((data[0] == 0x15 || data[0] == 0x16) && (size < 2 || data[1] == 0x03))
    return why + "answered in TLS (connect with TLS)";
  // A frame begins with its 4-byte length, far below 2^24.
  if (data[0] != 0)
    return why + "answered with bytes that are no frame of this protocol";
  return {};
}

void RequestCore::feed(const std::uint8_t* data, std::size_t size) {
  if (phase_ == Phase::ended || size == 0) return;
  if (!heardFromHost_) {
    heardFromHost_ = true;
    if (phase_ == Phase::greeting) {
      if (std::string why = foreignGreeting(data, size); !why.empty()) {
        end(std::move(why));  // nothing is sent to such a host
        return;
      }
    }
  }
  decoder_.feed(data, size);
  // A message may end the session, so the phase is tested before each one and those left are not
  // handled.
  while (phase_ != Phase::ended && decoder_.hasMessage())
    take(std::move(*decoder_.next()));
  // Checked after the loop, so complete messages ahead of the malformed frame still take effect.
  if (phase_ != Phase::ended && decoder_.failed())
    abort("malformed frame from the host: " + decoder_.error(),
          decoder_.error());
}

void RequestCore::lost(const std::string& why) {
  // Keeps the first cause: a connection closing after a refused login does not overwrite the
  // refusal in error().
  if (phase_ != Phase::ended) end(why);
}

void RequestCore::take(wire::Message m) {
  // Notices are accepted in every phase and leave it unchanged.
  if (auto* n = std::get_if<wire::Notice>(&m)) {
    notices_.push_back(std::move(n->text));
    return;
  }
  if (auto* e = std::get_if<wire::Error>(&m)) {
    end("the host ended the session: " + e->text);
    return;
  }
  auto unexpected = [&](const char* when) {
    const std::string why =
        std::string("unexpected ") + wire::typeName(wire::typeOf(m)) + when;
    abort(why, why);
  };
  switch (phase_) {
    case Phase::greeting:
      if (auto* h = std::get_if<wire::Hello>(&m);
          h && h->version == wire::kProtocolVersion) {
        phase_ = Phase::greeted;
      } else {
        abort("the host does not speak protocol version " +
                  std::to_string(wire::kProtocolVersion),
              "unexpected greeting");
      }
      return;
    case Phase::login:
      if (std::holds_alternative<wire::LoginOk>(m)) {
        phase_ = Phase::ready;
        error_.clear();
      } else if (auto* r = std::get_if<wire::LoginRefused>(&m)) {
        end("login refused" +
            (r->reason.empty() ? std::string() : ": " + r->reason));
      } else {
        unexpected(" during login");
      }
      return;
    case Phase::waiting: {
      Reply reply;
      if (auto* t = std::get_if<wire::ReplyText>(&m)) {
        reply.kind = Reply::Kind::kText;
        reply.text = std::move(t->text);
      } else if (auto* st = std::get_if<wire::ReplyStatus>(&m)) {
        reply.kind = Reply::Kind::kStatus;
        reply.status = st->status;
        reply.data = std::move(st->data);
      } else if (auto* no = std::get_if<wire::ReplyRefused>(&m)) {
        reply.kind = Reply::Kind::kRefused;
        reply.reason = std::move(no->reason);
      } else {
        unexpected(" from the host");
        return;
      }
      reply_ = std::move(reply);
      uploading_ = false;
      // Allows the next request at once; the reply stays until taken or until that request
      // discards it.
      phase_ = Phase::ready;
      return;
    }
    case Phase::greeted:
    case Phase::ready:
    case Phase::ended:
      unexpected(" from the host");
      return;
  }
}

void RequestCore::end(std::string why) {
  phase_ = Phase::ended;
  uploading_ = false;
  error_ = std::move(why);
}

// The caller's error and the host's text may differ; the latter is cut to kMaxNoticeText before
// encoding.
void RequestCore::abort(std::string why, const std::string& toHost) {
  end(std::move(why));
  abort_ = wire::encode(wire::Error{toHost.substr(0, wire::kMaxNoticeText)});
}

std::optional<Reply> RequestCore::takeReply() {
  std::optional<Reply> r = std::move(reply_);
  // A moved-from optional still holds a value, so without the reset hasReply() would stay true.
  reply_.reset();
  return r;
}

std::vector<std::string> RequestCore::takeNotices() {
  std::vector<std::string> out;
  out.swap(notices_);
  return out;
}

std::optional<wire::Bytes> RequestCore::takeAbort() {
  std::optional<wire::Bytes> a = std::move(abort_);
  abort_.reset();
  return a;
}

}  // namespace kit
