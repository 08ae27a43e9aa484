// TelnetSession: the telnet protocol of one connection, without a socket.
//
// Raw bytes from the caller go in through receive(); typed lines come out
// through the Reader, and everything the session wants to send (protocol
// answers, echo, output) leaves through the Peer as raw bytes. Tests and the
// fuzz target drive it byte by byte; the telnet service puts a socket under
// it. Single-threaded: every call, and every Peer and Reader call the
// session makes, happens on the caller's thread.
//
// Negotiation (libtelnet): start() offers WILL SGA and asks DO NAWS and DO
// TERMINAL-TYPE (and requests the type when the caller agrees). ECHO is
// offered only while a password is asked for (WILL ECHO, then WONT ECHO
// afterwards); a caller that itself asks the host to echo (DO ECHO) gets its
// typed characters echoed by the host. A password is never echoed.
//
// Input editing: CR LF, CR NUL, bare CR and bare LF end a line; BS and DEL
// remove the last character (shown as "\b \b" when the host echoes); other
// control characters and the escape sequences of cursor keys are dropped; a
// line longer than maxLine is cut there and the caller is told once the line
// ends. Nothing grows without bound: the line is bounded, libtelnet bounds a
// subnegotiation, stray NULs and cut-short IAC sequences are dropped.
//
// Output: write() turns bare LF into CR LF and a bare CR into CR NUL,
// escapes IAC, and drops ANSI escape sequences unless the terminal type
// suggests a terminal that shows them.
//
// Lines are handed to the Reader after libtelnet has finished with the
// bytes given, one at a time; the Reader may call write() and
// setPasswordMode() from onLine but must not destroy the session there (an
// owner that ends the connection defers the destruction).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
    // A line the caller typed, without its line end.
    virtual void onLine(std::string line) = 0;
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
  // While on, typed characters are not echoed and the caller's client is
  // asked (WILL ECHO) not to echo them either.
  void setPasswordMode(bool on);

  const std::string& terminalType() const { return terminalType_; }
  bool colour() const { return colour_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // True while the host echoes what the caller types.
  bool hostEchoes() const { return echoAgreed_ && !passwordMode_; }

  // Whether a terminal type names a terminal that shows ANSI colour.
  static bool colourTerminal(std::string_view type);

 private:
  static void onEvent(telnet_t* telnet, telnet_event_t* event, void* self);
  void handle(telnet_event_t& event);
  // Input waits while a finished line has not reached the reader yet, so
  // that what follows it is echoed (or not) in the mode the reader sets for
  // it: a password typed ahead after the user-id is never echoed.
  void takeInput(int c);
  void applyInput(int c);
  void inputByte(unsigned char c);
  void endLine();
  void echo(std::string_view bytes);
  void sendRaw(std::string_view bytes);

  Peer& peer_;
  Reader* reader_ = nullptr;
  TelnetSessionOptions options_;
  telnet_t* telnet_ = nullptr;

  std::string line_;
  bool lineCut_ = false;
  bool afterCr_ = false;
  enum class InEscape : uint8_t { none, esc, csi } inEscape_ = InEscape::none;
  std::vector<std::string> ready_;
  bool delivering_ = false;
  static constexpr int kEraseLine = -1;  // IAC EL among the held input
  std::vector<int> held_;                // input after a line not yet read
  size_t heldNext_ = 0;

  enum class OutEscape : uint8_t {
    none,
    esc,
    csi
  } outEscape_ = OutEscape::none;
  bool outCrPending_ = false;

  bool passwordMode_ = false;
  bool echoAgreed_ = false;
  std::string terminalType_;
  bool colour_ = false;
  int width_ = 80;
  int height_ = 24;
};

}  // namespace bbs
