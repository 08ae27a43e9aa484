// The caller's side of telnet's byte layer, for tests that relay a file
// transfer between a host and a ZMODEM program: take() turns what the host
// sent into the bytes it meant (IAC IAC is one byte 255; negotiations and
// subnegotiations are dropped, also when cut across reads), doubledIac()
// turns the program's bytes into what a telnet client sends, and
// randomBytes() makes a file to send with telnet's and ZMODEM's own bytes in
// it.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace bbs::testing {

class TelnetStripper {
 public:
  std::string take(std::string_view bytes) {
    std::string out;
    for (char ch : bytes) {
      unsigned char c = static_cast<unsigned char>(ch);
      switch (state_) {
        case State::data:
          if (c == kIac) {
            state_ = State::command;
          } else {
            out += ch;
          }
          break;
        case State::command:
          if (c == kIac) {
            out += ch;
            state_ = State::data;
          } else if (c >= kWill && c <= kDont) {
            state_ = State::option;
          } else if (c == kSb) {
            state_ = State::sub;
          } else {
            state_ = State::data;
          }
          break;
        case State::option:
          state_ = State::data;
          break;
        case State::sub:
          if (c == kIac) state_ = State::subCommand;
          break;
        case State::subCommand:
          state_ = c == kSe ? State::data : State::sub;
          break;
      }
    }
    return out;
  }

 private:
  static constexpr unsigned char kIac = 255, kDont = 254, kWill = 251,
                                 kSb = 250, kSe = 240;
  enum class State { data, command, option, sub, subCommand };
  State state_ = State::data;
};

inline std::string doubledIac(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    out += c;
    if (static_cast<unsigned char>(c) == 255) out += c;
  }
  return out;
}

inline std::string randomBytes(size_t n) {
  std::mt19937 random(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  // Telnet's own bytes and ZMODEM's escapes among them.
  out.replace(0, 8, std::string("\xff\xff\r\n\0\x18\x11\x13", 8));
  return out;
}

}  // namespace bbs::testing
