#include "bbshost/telnet/telnet_session.h"

#include <libtelnet.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace bbs {
namespace {

const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

constexpr unsigned char kEsc = 0x1b;

}  // namespace

TelnetSession::TelnetSession(Peer& peer, TelnetSessionOptions options)
    : peer_(peer), options_(options) {
  telnet_ = telnet_init(kOptions, &TelnetSession::onEvent, 0, this);
}

TelnetSession::~TelnetSession() {
  if (telnet_ != nullptr) telnet_free(telnet_);
}

bool TelnetSession::colourTerminal(std::string_view type) {
  std::string upper(type);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  static constexpr std::array<std::string_view, 16> kColour = {
      "ANSI",  "VT100",  "VT102", "VT220",    "VT320", "XTERM",
      "LINUX", "SCREEN", "TMUX",  "RXVT",     "PUTTY", "KONSOLE",
      "GNOME", "CYGWIN", "KITTY", "ALACRITTY"};
  return std::any_of(kColour.begin(), kColour.end(), [&](std::string_view k) {
    return upper.find(k) != std::string::npos;
  });
}

void TelnetSession::start() {
  if (telnet_ == nullptr) return;
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_NAWS);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_TTYPE);
}

void TelnetSession::receive(std::string_view bytes) {
  if (telnet_ == nullptr || bytes.empty()) return;
  telnet_recv(telnet_, bytes.data(), bytes.size());
  if (delivering_) return;
  delivering_ = true;
  while (!ready_.empty()) {
    if (reader_ == nullptr) {
      ready_.clear();
      held_.clear();
      heldNext_ = 0;
      break;
    }
    std::string line = std::move(ready_.front());
    ready_.erase(ready_.begin());
    reader_->onLine(std::move(line));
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

void TelnetSession::takeInput(int c) {
  if (!ready_.empty() || heldNext_ < held_.size()) {
    held_.push_back(c);
    return;
  }
  applyInput(c);
}

void TelnetSession::applyInput(int c) {
  if (c == kEraseLine) {
    line_.clear();
    lineCut_ = false;
    return;
  }
  inputByte(static_cast<unsigned char>(c));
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
      if (event.neg.telopt == TELNET_TELOPT_ECHO) echoAgreed_ = true;
      break;
    case TELNET_EV_DONT:
      if (event.neg.telopt == TELNET_TELOPT_ECHO) echoAgreed_ = false;
      break;
    case TELNET_EV_WILL:
      if (event.neg.telopt == TELNET_TELOPT_TTYPE) telnet_ttype_send(telnet_);
      break;
    case TELNET_EV_TTYPE:
      if (event.ttype.cmd == TELNET_TTYPE_IS && event.ttype.name != nullptr) {
        std::string type;
        for (const char* p = event.ttype.name;
             *p != '\0' && type.size() < options_.maxTerminalType; ++p) {
          unsigned char c = static_cast<unsigned char>(*p);
          if (c > 0x20 && c < 0x7f) type += static_cast<char>(c);
        }
        terminalType_ = type;
        colour_ = colourTerminal(type);
      }
      break;
    case TELNET_EV_SUBNEGOTIATION:
      if (event.sub.telopt == TELNET_TELOPT_NAWS && event.sub.size == 4) {
        auto byte = [&](size_t i) {
          return static_cast<unsigned char>(event.sub.buffer[i]);
        };
        int w = byte(0) << 8 | byte(1);
        int h = byte(2) << 8 | byte(3);
        if (w > 0) width_ = std::min(w, 1000);
        if (h > 0) height_ = std::min(h, 1000);
      }
      break;
    case TELNET_EV_IAC:
      if (event.iac.cmd == TELNET_EC) {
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

void TelnetSession::inputByte(unsigned char c) {
  if (afterCr_) {
    afterCr_ = false;
    if (c == '\n' || c == '\0') return;
  }
  if (inEscape_ != InEscape::none && c != '\r' && c != '\n') {
    if (inEscape_ == InEscape::esc) {
      inEscape_ = (c == '[' || c == 'O') ? InEscape::csi : InEscape::none;
    } else if (c >= 0x40 && c <= 0x7e) {
      inEscape_ = InEscape::none;
    }
    return;
  }
  inEscape_ = InEscape::none;
  switch (c) {
    case '\r':
      endLine();
      afterCr_ = true;
      return;
    case '\n':
      endLine();
      return;
    case 0x08:
    case 0x7f:
      if (!line_.empty()) {
        line_.pop_back();
        echo("\b \b");
      }
      return;
    case kEsc:
      inEscape_ = InEscape::esc;
      return;
    case '\t':
      c = ' ';
      break;
    default:
      if (c < 0x20) return;
  }
  if (line_.size() >= options_.maxLine) {
    lineCut_ = true;
    return;
  }
  line_ += static_cast<char>(c);
  echo(std::string_view(&line_.back(), 1));
}

void TelnetSession::endLine() {
  if (echoAgreed_) sendRaw("\r\n");
  if (lineCut_) {
    write("Line too long: cut to " + std::to_string(options_.maxLine) +
          " characters.\n");
  }
  ready_.push_back(std::move(line_));
  line_.clear();
  lineCut_ = false;
}

void TelnetSession::echo(std::string_view bytes) {
  if (hostEchoes()) sendRaw(bytes);
}

void TelnetSession::sendRaw(std::string_view bytes) {
  if (telnet_ != nullptr) telnet_send(telnet_, bytes.data(), bytes.size());
}

void TelnetSession::write(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!colour_) {
      if (outEscape_ == OutEscape::esc) {
        outEscape_ = c == '[' ? OutEscape::csi : OutEscape::none;
        continue;
      }
      if (outEscape_ == OutEscape::csi) {
        if (c >= 0x40 && c <= 0x7e) outEscape_ = OutEscape::none;
        continue;
      }
      if (c == kEsc) {
        outEscape_ = OutEscape::esc;
        continue;
      }
    }
    if (outCrPending_) {
      outCrPending_ = false;
      if (c == '\n') {
        out += '\n';
        continue;
      }
      out += '\0';
    }
    if (c == '\r') {
      out += '\r';
      outCrPending_ = true;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += ch;
    }
  }
  sendRaw(out);
}

void TelnetSession::setPasswordMode(bool on) {
  if (on == passwordMode_ || telnet_ == nullptr) return;
  passwordMode_ = on;
  telnet_negotiate(telnet_, on ? TELNET_WILL : TELNET_WONT, TELNET_TELOPT_ECHO);
  if (!on) echoAgreed_ = false;
}

}  // namespace bbs
