/*
 * Turns raw telnet bytes into lines, keys, binary data and resizes for a reader, and the host's
 * text into telnet output. receive() filters repeated option commands and feeds libtelnet, which
 * calls back into handle() during that call; data bytes go on to the line discipline, whose
 * results wait in ready_ for delivery. While an event waits, later input is kept in held_, so a
 * mode the reader changes in response to one event already applies to the bytes after it. Output
 * is encoded by the discipline and leaves through libtelnet's send event to the peer.
 */
#include "bbshost/telnet/telnet_session.h"

#include <libtelnet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace bbs {
namespace {

// Each row gives an option, the answer for the host's side and the answer for the client's. For
// ECHO the host is willing to echo and tells the client not to; the row with -1 ends the table.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

}  // namespace

TelnetSession::TelnetSession(Peer& peer, TelnetSessionOptions options)
    : peer_(peer),
      options_(options),
      discipline_(sink_, options.maxLine, LineDiscipline::LineEnds::telnet) {
  // Plain text until the terminal type names a terminal that shows colour;
  // no echo until the client agrees to it.
  discipline_.setColour(false);
  discipline_.setHostEchoes(false);
  // May yield null when memory runs out, which is why the other methods test telnet_ before using
  // it.
  telnet_ = telnet_init(kOptions, &TelnetSession::onEvent, 0, this);
}

TelnetSession::~TelnetSession() {
  if (telnet_ != nullptr) telnet_free(telnet_);
}

void TelnetSession::start() {
  if (telnet_ == nullptr) return;
  // Host echo together with SGA makes ordinary clients send each key as it is typed instead of
  // whole lines.
  negotiate(TELNET_WILL, TELNET_TELOPT_ECHO);
  negotiate(TELNET_WILL, TELNET_TELOPT_SGA);
  negotiate(TELNET_DO, TELNET_TELOPT_NAWS);
  negotiate(TELNET_DO, TELNET_TELOPT_TTYPE);
}

void TelnetSession::negotiate(unsigned char command, unsigned char option) {
  // Forgets the client's last word on this option, so that its answer to the new request is not
  // dropped as a repeat.
  peerSaid_[option] = 0;
  telnet_negotiate(telnet_, command, option);
}

// Passes on a WILL, WONT, DO or DONT when it differs from the client's last one for that option:
// DO ECHO sent twice comes out once, while DO, DONT, DO comes out whole.
std::string TelnetSession::dropRepeats(std::string_view bytes) {
  std::string in = std::exchange(cutIac_, std::string());
  in.append(bytes);
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // Subnegotiation data is copied unchanged up to IAC SE. subIac_ pairs up a doubled IAC, so an
    // escaped 255 followed by a data byte equal to SE does not end it.
    if (inSub_) {
      out += in[i++];
      if (subIac_) {
        subIac_ = false;
        if (c == TELNET_SE) inSub_ = false;
      } else if (c == TELNET_IAC) {
        subIac_ = true;
      }
      continue;
    }
    if (c != TELNET_IAC) {
      out += in[i++];
      continue;
    }
    // A command cut off by the end of a read is kept in cutIac_ and put in front of the next one:
    // IAC DO now and ECHO later are judged as one command.
    if (i + 1 >= in.size()) break;
    const auto command = static_cast<unsigned char>(in[i + 1]);
    // The four option commands have adjacent codes and carry a third byte; others, the escaped IAC
    // IAC among them, pass as two bytes.
    if (command < TELNET_WILL || command > TELNET_DONT) {
      inSub_ = command == TELNET_SB;
      out.append(in, i, 2);
      i += 2;
      continue;
    }
    if (i + 2 >= in.size()) break;
    const auto option = static_cast<unsigned char>(in[i + 2]);
    if (peerSaid_[option] != command) {
      peerSaid_[option] = command;
      out.append(in, i, 3);
    }
    i += 3;
  }
  if (i < in.size()) cutIac_ = in.substr(i);
  return out;
}

void TelnetSession::receive(std::string_view bytes) {
  if (telnet_ == nullptr || bytes.empty()) return;
  const std::string kept = dropRepeats(bytes);
  if (!kept.empty()) telnet_recv(telnet_, kept.data(), kept.size());
  takeInput(kEndOfRead);
  // When the reader causes a nested receive(), its input is just queued; the outer loop delivers
  // it, which keeps events in order.
  if (delivering_) return;
  delivering_ = true;
  while (!ready_.empty()) {
    if (reader_ == nullptr) {
      ready_.clear();
      held_.clear();
      heldNext_ = 0;
      break;
    }
    Event event = std::move(ready_.front());
    ready_.pop_front();
    deliver(event);
    // Feeds held input one item at a time and stops as soon as an event results, so the reader
    // handles that event before the next byte is interpreted.
    while (ready_.empty() && heldNext_ < held_.size()) {
      applyInput(held_[heldNext_++]);
    }
  }
  if (heldNext_ >= held_.size()) {
    held_.clear();
    heldNext_ = 0;
  }
  delivering_ = false;
}

void TelnetSession::deliver(Event& event) {
  switch (event.type) {
    case Event::Type::line:
      reader_->onLine(std::move(event.text));
      break;
    case Event::Type::key:
      reader_->onKey(event.key);
      break;
    case Event::Type::binary:
      reader_->onBinary(event.text);
      break;
    case Event::Type::resize:
      reader_->onResize(width_, height_);
      break;
  }
}

// Takes an int so that the end-of-read and erase-line markers can queue among the bytes and keep
// their place in the order.
void TelnetSession::takeInput(int c) {
  if (!ready_.empty() || heldNext_ < held_.size()) {
    held_.push_back(c);
    return;
  }
  applyInput(c);
}

void TelnetSession::applyInput(int c) {
  if (c == kEraseLine) {
    discipline_.eraseLine();
  } else if (c == kEndOfRead) {
    discipline_.endOfRead();
  } else {
    discipline_.feed(static_cast<unsigned char>(c));
  }
}

void TelnetSession::onEvent(telnet_t*, telnet_event_t* event, void* self) {
  static_cast<TelnetSession*>(self)->handle(*event);
}

void TelnetSession::handle(telnet_event_t& event) {
  switch (event.type) {
    case TELNET_EV_SEND:
      peer_.toPeer(std::string_view(event.data.buffer, event.data.size));
      break;
    case TELNET_EV_DATA:
      for (size_t i = 0; i < event.data.size; ++i) {
        takeInput(static_cast<unsigned char>(event.data.buffer[i]));
      }
      break;
    case TELNET_EV_DO:
      if (event.neg.telopt == TELNET_TELOPT_ECHO) setEchoAgreed(true);
      if (event.neg.telopt == TELNET_TELOPT_BINARY) binaryOut_ = true;
      break;
    case TELNET_EV_DONT:
      if (event.neg.telopt == TELNET_TELOPT_ECHO) setEchoAgreed(false);
      if (event.neg.telopt == TELNET_TELOPT_BINARY) binaryOut_ = false;
      break;
    case TELNET_EV_WILL:
      // The terminal type is asked for once, even if the client offers the option again.
      if (event.neg.telopt == TELNET_TELOPT_TTYPE && !typeAsked_) {
        typeAsked_ = true;
        telnet_ttype_send(telnet_);
      }
      if (event.neg.telopt == TELNET_TELOPT_BINARY) binaryIn_ = true;
      break;
    case TELNET_EV_WONT:
      if (event.neg.telopt == TELNET_TELOPT_BINARY) binaryIn_ = false;
      break;
    case TELNET_EV_TTYPE:
      if (event.ttype.cmd == TELNET_TTYPE_IS && event.ttype.name != nullptr) {
        std::string type;
        for (const char* p = event.ttype.name;
             *p != '\0' && type.size() < options_.maxTerminalType; ++p) {
          unsigned char c = static_cast<unsigned char>(*p);
          // Keeps printable ASCII without spaces, so control bytes from the client do not get into
          // the stored name.
          if (c > 0x20 && c < 0x7f) type += static_cast<char>(c);
        }
        terminalType_ = type;
        discipline_.setColour(colourTerminal(type));
        setCharset(charsetForTerminal(type));
      }
      break;
    case TELNET_EV_SUBNEGOTIATION:
      if (event.sub.telopt == TELNET_TELOPT_NAWS && event.sub.size == 4) {
        auto byte = [&](size_t i) {
          return static_cast<unsigned char>(event.sub.buffer[i]);
        };
        // Two bytes each, high byte first: 0, 80, 0, 24 means 80 by 24. A zero keeps the previous
        // size, and values above 1000 are cut to 1000.
        int w = byte(0) << 8 | byte(1);
        int h = byte(2) << 8 | byte(3);
        int width = w > 0 ? std::min(w, 1000) : width_;
        int height = h > 0 ? std::min(h, 1000) : height_;
        if (width != width_ || height != height_) {
          width_ = width;
          height_ = height;
          ready_.push_back({Event::Type::resize, {}, {}});
        }
      }
      break;
    case TELNET_EV_IAC:
      if (event.iac.cmd == TELNET_EC) {
        // Telnet's erase-character command is treated as if the DEL key had been typed.
        takeInput(0x7f);
      } else if (event.iac.cmd == TELNET_EL) {
        takeInput(kEraseLine);
      } else if (event.iac.cmd == TELNET_AYT) {
        write("\n[yes]\n");
      }
      break;
    default:
      // Warnings (a cut-short or overlong sequence) only mean that libtelnet
      // dropped bytes; the session goes on.
      break;
  }
}

void TelnetSession::setEchoAgreed(bool on) {
  echoAgreed_ = on;
  discipline_.setHostEchoes(on);
}

void TelnetSession::sendRaw(std::string_view bytes) {
  // telnet_send() doubles any byte of value 255, so that data is not taken for a command; this
  // covers binary output too.
  if (telnet_ != nullptr) telnet_send(telnet_, bytes.data(), bytes.size());
}

void TelnetSession::write(std::string_view text) {
  sendRaw(discipline_.encode(text));
}

void TelnetSession::writeBinary(std::string_view bytes) { sendRaw(bytes); }

void TelnetSession::setPasswordMode(bool on) {
  if (on == passwordMode_ || telnet_ == nullptr) return;
  passwordMode_ = on;
  discipline_.setPasswordMode(on);
  // A client that does its own echo is asked once more to leave it to the
  // host, so that the password stays off its screen.
  if (on && !echoAgreed_) {
    negotiate(TELNET_WILL, TELNET_TELOPT_ECHO);
  }
}

void TelnetSession::setInputMode(InputMode mode) {
  const InputMode was = discipline_.inputMode();
  if (mode == was || telnet_ == nullptr) return;
  if (was == InputMode::binary) {
    // BINARY is agreed for each direction separately, hence a pair of commands both on leaving and
    // on entering the mode.
    negotiate(TELNET_WONT, TELNET_TELOPT_BINARY);
    negotiate(TELNET_DONT, TELNET_TELOPT_BINARY);
  }
  if (mode == InputMode::binary) {
    negotiate(TELNET_WILL, TELNET_TELOPT_BINARY);
    negotiate(TELNET_DO, TELNET_TELOPT_BINARY);
  }
  // Takes effect at once, without waiting for the client's answer to the negotiation.
  discipline_.setInputMode(mode);
}

void TelnetSession::setCharset(Charset charset) {
  discipline_.setCharset(charset);
}

}  // namespace bbs
