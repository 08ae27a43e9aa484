// TelnetSession: the telnet protocol of one connection, without a socket.
//
// Raw bytes from the caller go in through receive(); what the caller typed
// comes out through the Reader (lines, single keys, keys or binary data,
// by the input mode), and everything the session wants to send (protocol
// answers, echo, output) leaves through the Peer as raw bytes. Tests and
// the fuzz target drive it byte by byte; the telnet service puts a socket
// under it. Single-threaded: every call, and every Peer and Reader call the
// session makes, happens on the caller's thread.
//
// Negotiation (libtelnet): start() offers WILL ECHO and WILL SGA and asks
// DO NAWS and DO TERMINAL-TYPE (and requests the type when the caller
// agrees), so that an ordinary client works a character at a time and the
// host echoes what is typed, as BBS hosts do. A client that refuses (DONT
// ECHO: a line-mode client) echoes for itself; the host echoes nothing to
// it, except that for a password it is asked once more to let the host
// echo (WILL ECHO). A password is never echoed. Window sizes from NAWS, at
// the start and whenever the caller's window changes, are kept (bounded to
// 1000) and reported to the Reader. Only a change of an option's state is
// answered: a negotiation that repeats the peer's last one for its option
// (an option already agreed, or already refused) is dropped unanswered,
// and the terminal type is asked for once, so that a flood of requests
// gets nothing back. Each negotiation the host starts lets the peer's next
// answer for that option through. The terminal type picks whether the
// terminal takes ANSI sequences (colourTerminal) and its character set
// (charsetForTerminal).
//
// Input: what the caller types goes through the line discipline
// (LineDiscipline: lines, singleKey, keys, binary; the echo while the host
// echoes and no password is typed). In binary mode the host offers and asks
// TRANSMIT-BINARY; every byte the caller sends, IAC undoubled, goes to
// Reader::onBinary, one call per read; writeBinary() sends bytes with IAC
// doubled and nothing else changed. Leaving binary mode takes the option
// back. Erase Character is a Backspace, Erase Line forgets the line.
// Input that follows something handed to the Reader (a line, a key) waits
// until the Reader has had it, so that it is read in the mode the Reader
// chose: a password typed ahead after the user-id is never echoed.
// Nothing grows without bound: the line is bounded, libtelnet bounds a
// subnegotiation, stray NULs and cut-short IAC sequences are dropped.
//
// Output: write() encodes the text through the discipline (LineEnds::telnet:
// bare LF becomes CR LF, a bare CR becomes CR NUL) and escapes IAC.
//
// The Reader may call write(), setPasswordMode() and setInputMode() from
// its calls but must not destroy the session there (an owner that ends the
// connection defers the destruction).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/terminal/charset.h"
#include "bbshost/terminal/keys.h"
#include "bbshost/terminal/line_discipline.h"

struct telnet_t;
union telnet_event_t;

namespace bbs {

struct TelnetSessionOptions {
  size_t maxLine = 255;
  size_t maxTerminalType = 40;
};

class TelnetSession final {
 public:
  class Peer {
   public:
    virtual ~Peer() = default;
    // Raw bytes for the caller's connection.
    virtual void toPeer(std::string_view bytes) = 0;
  };
  class Reader {
   public:
    virtual ~Reader() = default;
    // A line the caller typed, without its line end (lines, singleKey).
    virtual void onLine(std::string line) = 0;
    // A key (keys mode).
    virtual void onKey(const Key&) {}
    // Bytes of a transfer (binary mode).
    virtual void onBinary(std::string_view) {}
    // The caller's window changed size.
    virtual void onResize(int /*width*/, int /*height*/) {}
  };

  TelnetSession(Peer& peer, TelnetSessionOptions options = {});
  ~TelnetSession();
  TelnetSession(const TelnetSession&) = delete;
  TelnetSession& operator=(const TelnetSession&) = delete;

  void setReader(Reader* reader) { reader_ = reader; }
  // Sends the opening negotiation.
  void start();
  void receive(std::string_view bytes);
  // Text for the caller (see Output above).
  void write(std::string_view text);
  // Bytes for the caller as they are (IAC doubled); for binary mode.
  void writeBinary(std::string_view bytes);
  // While on, typed characters are not echoed.
  void setPasswordMode(bool on);
  void setInputMode(InputMode mode);
  InputMode inputMode() const { return discipline_.inputMode(); }

  const std::string& terminalType() const { return terminalType_; }
  bool colour() const { return discipline_.colour(); }
  Charset charset() const { return discipline_.charset(); }
  void setCharset(Charset charset);
  int width() const { return width_; }
  int height() const { return height_; }
  // True while the host echoes what the caller types.
  bool hostEchoes() const { return echoAgreed_ && !passwordMode_; }
  // True while both sides agreed to TRANSMIT-BINARY.
  bool binaryAgreed() const { return binaryIn_ && binaryOut_; }

 private:
  struct Event {
    enum class Type : uint8_t { line, key, binary, resize } type;
    std::string text;
    Key key;
  };
  static constexpr int kEraseLine = -1;  // IAC EL among the input
  static constexpr int kEndOfRead = -2;  // the end of one receive()

  static void onEvent(telnet_t* telnet, telnet_event_t* event, void* self);
  void handle(telnet_event_t& event);
  // The bytes without negotiations that repeat the peer's last one for
  // their option; the start of one cut off at the end is kept for the next.
  std::string dropRepeats(std::string_view bytes);
  void negotiate(unsigned char command, unsigned char option);
  void takeInput(int c);
  void applyInput(int c);
  void sendRaw(std::string_view bytes);
  void deliver(Event& event);
  void setEchoAgreed(bool on);

  // The discipline's output and what it takes from the input, queued as
  // events for the Reader.
  class Sink final : public LineDiscipline::Sink {
   public:
    explicit Sink(TelnetSession& owner) : owner_(owner) {}
    void output(std::string_view bytes) override { owner_.sendRaw(bytes); }
    void line(std::string text) override {
      owner_.ready_.push_back({Event::Type::line, std::move(text), {}});
    }
    void key(const Key& key) override {
      owner_.ready_.push_back({Event::Type::key, {}, key});
    }
    void binary(std::string_view bytes) override {
      owner_.ready_.push_back({Event::Type::binary, std::string(bytes), {}});
    }

   private:
    TelnetSession& owner_;
  };

  Peer& peer_;
  Reader* reader_ = nullptr;
  TelnetSessionOptions options_;
  telnet_t* telnet_ = nullptr;
  Sink sink_{*this};
  LineDiscipline discipline_;
  std::deque<Event> ready_;
  bool delivering_ = false;
  std::vector<int> held_;  // input after something not yet delivered
  size_t heldNext_ = 0;

  // Negotiation from the peer: its last command per option (0 for none),
  // and where the byte stream stands.
  std::array<unsigned char, 256> peerSaid_{};
  std::string cutIac_;
  bool inSub_ = false;
  bool subIac_ = false;
  bool typeAsked_ = false;
  bool passwordMode_ = false;
  bool echoAgreed_ = false;
  bool binaryIn_ = false;
  bool binaryOut_ = false;
  std::string terminalType_;
  int width_ = 80;
  int height_ = 24;
};

}  // namespace bbs
