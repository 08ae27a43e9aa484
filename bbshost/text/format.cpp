#include "bbshost/text/format.h"

#include <cstdio>
#include <vector>

namespace bbs {

std::string formatV(const char* format, va_list args) {
  if (format == nullptr) return {};
  // Most texts (an audit line per mail, for one) fit a small buffer: one
  // pass then, instead of one to measure and one to write.
  char small[256];
  va_list first;
  va_copy(first, args);
  int length = std::vsnprintf(small, sizeof small, format, first);
  va_end(first);
  if (length <= 0) return {};
  if (static_cast<size_t>(length) < sizeof small) {
    return std::string(small, static_cast<size_t>(length));
  }
  std::string out(static_cast<size_t>(length) + 1, '\0');
  va_list write;
  va_copy(write, args);
  std::vsnprintf(out.data(), out.size(), format, write);
  va_end(write);
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = formatV(format, args);
  va_end(args);
  return out;
}

namespace {

// A piece of a text as the terminal takes it: one character, or one escape
// sequence, which takes no room.
struct Piece {
  std::string_view bytes;
  bool visible = true;
  bool blank = false;
};

std::vector<Piece> piecesOf(std::string_view text) {
  std::vector<Piece> out;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    bool visible = true;
    if (c == 0x1b) {
      visible = false;
      if (i + 1 < text.size() && text[i + 1] == '[') {
        n = 2;
        while (i + n < text.size() &&
               (static_cast<unsigned char>(text[i + n]) < 0x40 ||
                static_cast<unsigned char>(text[i + n]) > 0x7e)) {
          ++n;
        }
        if (i + n < text.size()) ++n;
      } else if (i + 1 < text.size()) {
        n = 2;
      }
    } else if (c < 0x20 || c == 0x7f) {
      visible = false;
    } else if (c >= 0xc0) {
      while (i + n < text.size() &&
             (static_cast<unsigned char>(text[i + n]) & 0xc0) == 0x80) {
        ++n;
      }
    }
    out.push_back({text.substr(i, n), visible, c == ' '});
    i += n;
  }
  return out;
}

void wrapLine(std::string_view line, size_t max, std::string& out) {
  std::vector<Piece> pieces = piecesOf(line);
  size_t rowStart = 0;
  size_t count = 0;      // characters of the row so far
  size_t lastBlank = 0;  // the row's last blank, +1 (0: none)
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].visible) continue;
    if (count == max) {
      // pieces[i] does not fit: a blank is the break itself; otherwise the
      // row ends at its last blank, or, with none, here.
      size_t end = i;
      if (!pieces[i].blank && lastBlank > rowStart + 1) end = lastBlank - 1;
      for (size_t k = rowStart; k < end; ++k) out += pieces[k].bytes;
      out += '\n';
      rowStart = pieces[end].blank ? end + 1 : end;
      count = 0;
      for (size_t k = rowStart; k < i; ++k) count += pieces[k].visible;
      lastBlank = 0;
      if (end == i && pieces[i].blank) continue;
    }
    if (pieces[i].blank) lastBlank = i + 1;
    ++count;
  }
  for (size_t k = rowStart; k < pieces.size(); ++k) out += pieces[k].bytes;
}

}  // namespace

std::string wrapToWidth(std::string_view text, size_t columns) {
  const size_t max = columns > 2 ? columns - 1 : 1;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    wrapLine(text.substr(start, end == std::string_view::npos
                                    ? std::string_view::npos
                                    : end - start),
             max, out);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string cutAtWord(std::string_view text, size_t columns) {
  std::vector<Piece> pieces = piecesOf(text);
  size_t count = 0;
  size_t lastBlank = 0;  // +1
  size_t lastGap = 0;    // the first blank of the last run of two, +1
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].visible) continue;
    if (count == columns) {
      size_t cut = i;
      if (lastGap > 0) {
        cut = lastGap - 1;
      } else if (!pieces[i].blank && lastBlank > 0) {
        cut = lastBlank - 1;
      }
      while (cut > 0 && pieces[cut - 1].blank) --cut;
      // Nothing but blanks before the word: the word is cut inside.
      if (cut == 0) cut = i;
      std::string out;
      for (size_t k = 0; k < cut; ++k) out += pieces[k].bytes;
      return out;
    }
    if (pieces[i].blank) {
      if (i > 0 && pieces[i - 1].blank) lastGap = i;
      lastBlank = i + 1;
    }
    ++count;
  }
  return std::string(text);
}

TextRing::TextRing(size_t slots)
    : texts_(slots < kMinSlots ? kMinSlots : slots) {}

const char* TextRing::keep(std::string text) {
  std::string& slot = texts_[next_];
  next_ = (next_ + 1) % texts_.size();
  slot = std::move(text);
  return slot.c_str();
}

}  // namespace bbs
