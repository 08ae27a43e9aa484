// VtScreen: a terminal emulator (libvterm) that tests feed the host's
// output to, and then read what a caller would see: the characters of each
// row, which cells are in reverse video, where the cursor stands.
#pragma once

#include <vterm.h>

#include <string>
#include <string_view>
#include <utility>

namespace bbs::testing {

class VtScreen {
 public:
  VtScreen(int rows, int cols) : rows_(rows), cols_(cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~VtScreen() { vterm_free(vt_); }
  VtScreen(const VtScreen&) = delete;
  VtScreen& operator=(const VtScreen&) = delete;

  void feed(std::string_view bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
  }
  void resize(int rows, int cols) {
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vt_, rows, cols);
  }

  // Row r (1-based) as UTF-8, trailing blanks dropped.
  std::string row(int r) const {
    std::string out;
    for (int c = 0; c < cols_; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen_, VTermPos{r - 1, c}, &cell);
      char32_t ch = cell.chars[0] == 0 ? U' ' : cell.chars[0];
      append(out, ch);
    }
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
  }
  // The whole screen, rows joined by '\n'.
  std::string text() const {
    std::string out;
    for (int r = 1; r <= rows_; ++r) out += row(r) + "\n";
    return out;
  }
  // The text of the reverse-video run starting at (r, c), 1-based.
  std::string reverseRun(int r, int c) const {
    std::string out;
    for (int col = c - 1; col < cols_; ++col) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen_, VTermPos{r - 1, col}, &cell);
      if (!cell.attrs.reverse) break;
      append(out, cell.chars[0] == 0 ? U' ' : cell.chars[0]);
    }
    return out;
  }
  bool reverse(int r, int c) const {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{r - 1, c - 1}, &cell);
    return cell.attrs.reverse != 0;
  }
  // The cursor, 1-based (row, column).
  std::pair<int, int> cursor() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {pos.row + 1, pos.col + 1};
  }

 private:
  static void append(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }

  int rows_;
  int cols_;
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
};

}  // namespace bbs::testing
