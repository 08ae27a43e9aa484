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
// Input modes (setInputMode):
// - lines: the host edits the line. Enter (CR LF, CR NUL, bare CR, bare
//   LF) ends it; Backspace (BS or DEL) removes the last character, shown as
//   "\b \b" while the host echoes; TAB is a blank; other control keys and
//   the escape sequences of cursor and function keys are dropped. A line
//   longer than maxLine bytes is cut there and the caller is told once the
//   line ends. Typed characters are kept as UTF-8 whatever the terminal's
//   set.
// - singleKey: for a menu that asks for one key. The first character key
//   is handed over at once as a line of its own (echoed, then a new line);
//   Enter alone is an empty line. An Enter right after that key belongs to
//   it and is dropped (a line-mode client sends "M\r\n"; callers used to
//   line input press Enter out of habit).
// - keys: every key decoded (KeyDecoder) goes to Reader::onKey. An ESC
//   that ends a read is the Esc key (terminals send a key's sequence in one
//   piece); in the other modes a sequence may come split across reads.
// - binary: for file transfers. The host offers and asks TRANSMIT-BINARY;
//   every byte the caller sends, IAC undoubled, goes to Reader::onBinary,
//   one call per read; writeBinary() sends bytes with IAC doubled and
//   nothing else changed. Leaving binary mode takes the option back.
// Input that follows something handed to the Reader (a line, a key) waits
// until the Reader has had it, so that it is read in the mode the Reader
// chose: a password typed ahead after the user-id is never echoed.
// Nothing grows without bound: the line is bounded, libtelnet bounds a
// subnegotiation, stray NULs and cut-short IAC sequences are dropped.
//
// Output: write() encodes the text for the terminal's character set
// (terminalText: C1 controls dropped), turns bare LF into CR LF and a bare
// CR into CR NUL, escapes IAC, and drops ANSI escape sequences unless the
// terminal type suggests a terminal that shows them.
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
#include "bbshost/terminal/typed_line.h"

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
  InputMode inputMode() const { return mode_; }

  const std::string& terminalType() const { return terminalType_; }
  bool colour() const { return colour_; }
  Charset charset() const { return charset_; }
  void setCharset(Charset charset);
  int width() const { return width_; }
  int height() const { return height_; }
  // True while the host echoes what the caller types.
  bool hostEchoes() const { return echoAgreed_ && !passwordMode_; }
  // True while both sides agreed to TRANSMIT-BINARY.
  bool binaryAgreed() const { return binaryIn_ && binaryOut_; }

  // Whether a terminal type names a terminal that shows ANSI colour.
  static bool colourTerminal(std::string_view type);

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
  void onDecodedKey(const Key& key);
  void endLine();
  void echo(std::string_view bytes);
  void sendRaw(std::string_view bytes);
  void deliver(Event& event);

  Peer& peer_;
  Reader* reader_ = nullptr;
  TelnetSessionOptions options_;
  telnet_t* telnet_ = nullptr;
  InputMode mode_ = InputMode::lines;
  KeyDecoder decoder_;
  std::vector<Key> decoded_;

  TypedLine typed_;
  std::string binaryData_;
  std::deque<Event> ready_;
  bool delivering_ = false;
  std::vector<int> held_;  // input after something not yet delivered
  size_t heldNext_ = 0;

  enum class OutEscape : uint8_t {
    none,
    esc,
    csi
  } outEscape_ = OutEscape::none;
  bool outCrPending_ = false;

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
  bool colour_ = false;
  Charset charset_ = Charset::utf8;
  int width_ = 80;
  int height_ = 24;
};

}  // namespace bbs
