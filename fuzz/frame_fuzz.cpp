// Feeds arbitrary bytes to wire::Decoder in pieces whose sizes come from the
// input itself, and checks that every message it yields encodes back to
// exactly the bytes it came from and decodes to itself again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/frame.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the split sizes; the rest is the stream.
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const std::uint8_t* stream = data + 1;
  const std::size_t length = size - 1;

  wire::Decoder whole;
  whole.feed(stream, length);

  wire::Decoder pieces;
  wire::Bytes reencoded;
  std::size_t pos = 0;
  while (pos < length) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece =
        std::min<std::size_t>(length - pos, 1 + (seed >> 16) % 97);
    pieces.feed(stream + pos, piece);
    pos += piece;
    while (auto message = pieces.next()) {
      check(wire::checkMessage(*message).empty());
      auto frame = wire::encode(*message);
      check(frame.has_value());
      wire::Decoder again;
      check(again.feed(*frame));
      auto back = again.next();
      check(back.has_value() && *back == *message);
      check(!again.next().has_value() && again.pending() == 0);
      reencoded.insert(reencoded.end(), frame->begin(), frame->end());
    }
  }

  // The encoding is canonical: the accepted frames re-encode to the very
  // bytes that were fed, and the split does not change the outcome.
  check(reencoded.size() <= length);
  check(std::equal(reencoded.begin(), reencoded.end(), stream));
  check(pieces.failed() == whole.failed());
  check(pieces.fault() == whole.fault());
  std::size_t wholeBytes = 0;
  while (auto message = whole.next())
    wholeBytes += wire::encode(*message)->size();
  check(wholeBytes == reencoded.size());
  if (!pieces.failed()) check(reencoded.size() + pieces.pending() == length);
  return 0;
}
