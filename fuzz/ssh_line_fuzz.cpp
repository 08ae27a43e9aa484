// Fuzz target: a caller's raw keystrokes as they arrive over SSH, fed to
// the SSH terminal in chunks whose size the first byte chooses, with
// password mode, colour, the input mode and the character set chosen by
// the second. Whatever arrives, no line may pass the line bound, nothing
// may be shown while a password is typed but line ends, a transfer gets
// exactly the bytes sent and shows nothing, no more keys come out than
// bytes went in, and the output must not grow beyond what the input can
// explain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bbshost/ssh/ssh_line.h"

namespace {
constexpr size_t kMaxLine = 40;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk = 1 + data[0] % 16;
  const bool password = (data[1] & 1) != 0;
  const bool colour = (data[1] & 2) != 0;
  const auto mode = static_cast<bbs::InputMode>((data[1] >> 2) & 3);
  const auto charset =
      (data[1] & 16) != 0 ? bbs::Charset::cp437 : bbs::Charset::utf8;
  std::string shown;
  size_t lines = 0;
  bbs::SshLine line([&](std::string_view bytes) { shown.append(bytes); },
                    [&](std::string text) {
                      if (text.size() > kMaxLine) std::abort();
                      ++lines;
                    },
                    kMaxLine);
  size_t keys = 0;
  std::string binary;
  line.setKeyHandler([&](const bbs::Key&) { ++keys; });
  line.setBinaryHandler([&](std::string_view bytes) { binary.append(bytes); });
  line.setPasswordMode(password);
  line.setColour(colour);
  line.setInputMode(mode);
  line.setCharset(charset);
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  for (size_t at = 0; at < input.size(); at += chunk) {
    line.receive(input.substr(at, chunk));
  }
  if (keys > input.size()) std::abort();
  if (mode == bbs::InputMode::binary) {
    if (binary != input || !shown.empty() || lines != 0) std::abort();
  } else if (!binary.empty()) {
    std::abort();
  }
  // Echo is at most three bytes per key ("\b \b"), a line end two bytes
  // and its cut-line notice.
  if (shown.size() > 3 * input.size() + lines * 64) std::abort();
  if (password) {
    // Only line ends and the cut-line notice: never a typed character.
    static const std::string kNotice = "Line too long: cut to 40 characters.";
    std::string rest = shown;
    for (size_t at; (at = rest.find(kNotice)) != std::string::npos;) {
      rest.erase(at, kNotice.size());
    }
    if (rest.find_first_not_of("\r\n") != std::string::npos) std::abort();
  }
  shown.clear();
  line.write(input);
  if (shown.size() > 2 * input.size()) std::abort();
  return 0;
}
