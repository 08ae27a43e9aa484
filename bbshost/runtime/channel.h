// Channels: one user's terminal session with the host, as the services
// (telnet, tests, the command line) see it.
//
// A service creates a channel with Host::openChannel and hands it the
// transport that carries the host's output to the user; nullptr makes a
// virtual channel whose output the host keeps for Host::takeOutput. The
// host owns the transport from then on and destroys it when the channel is
// closed. Everything runs on the host's one thread: the host calls send()
// and close() from its event loop. A transport must not call back into the
// host from inside them; one that wants to react (a write error, say)
// schedules that work with asio::post.
#pragma once

#include <cstdint>
#include <string_view>

#include "bbshost/terminal/program_stack.h"

namespace bbs {

// Channel numbers as modules see them (ChannelRecord, injectStatus). The
// host hands out the lowest free number from 0; a closed channel's number
// may be reused by the next channel.
using ChannelId = int16_t;
inline constexpr ChannelId kNoChannel = -1;
inline constexpr int kMaxChannels = 1024;

class ChannelTransport {
 public:
  virtual ~ChannelTransport() = default;
  // Output for the user. Unless holdsOutput(), called only once the writes
  // the output may report are committed and on disk. Bytes are the prompts' bytes as
  // the message file has them; line endings are the transport's business.
  virtual void send(std::string_view bytes) = 0;
  // The host ends the session (Host::closeChannel or host shut-down). The
  // transport closes its connection; it is destroyed right after.
  virtual void close() = 0;
  // The user's terminal; a virtual channel's is a plain 80 by 24 one.
  virtual TerminalInfo terminal() const { return {}; }
  // How the user's input is to be taken (a full-screen program wants
  // keys); a transport without keys ignores it.
  virtual void setInputMode(InputMode) {}
  // Bytes of a transfer, to go out unchanged (only IAC doubled).
  virtual void sendBinary(std::string_view bytes) { send(bytes); }
  // True for a transport that keeps output until its writes are durable
  // itself (through an OutputGate of its own, which its other output
  // shares): the host then hands it everything at once.
  virtual bool holdsOutput() const { return false; }
  // The programs on the user's terminal (the caller's screens), where the
  // host's own programs (a form, the editor, a transfer) go on top; nullptr
  // when the transport has none, and the host keeps a stack of its own.
  virtual ProgramStack* programs() { return nullptr; }
};

}  // namespace bbs
