// The look the three windows share: positions given in twips turned into
// pixels for the screen, the light-grey background, inset 3-D panels and the
// pictures we draw ourselves (button glyphs and the list's row pictures).
//
// GUI thread only. Every picture is drawn in code here; none is loaded from
// a file.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QPixmap>
#include <QRect>
#include <QString>

class QPushButton;
class QWidget;

namespace app {

// A modal window that remembers its placement under `key` when it closes,
// whichever way it is closed.
class PlacedDialog : public QDialog {
 public:
  PlacedDialog(QWidget* parent, const char* key, bool whole);

 protected:
  void done(int result) override;

 private:
  const char* key_;
  bool whole_;
  bool remembered_ = false;
};

// Twips to pixels: 15 twips a pixel at 96 dpi, scaled with the screen's
// logical dpi.
int tw(int twips);
QRect twRect(int left, int top, int width, int height);

// The windows' background, 192/192/192, and their 8-point font.
void paintGrey(QWidget* w);

// An inset 3-D panel at a twips position inside `parent`.
QFrame* insetPanel(QWidget* parent, const char* name, QRect twips);

enum class Glyph { newPage, pencil, cross, door, check, envelope, help };
// The 72 x 20 bitmap of a picture button: the glyph at its left, no text.
QPixmap buttonBitmap(Glyph glyph);
// A picture button showing buttonBitmap(glyph) at a twips position; the
// action's word is its tooltip and accessible name.
QPushButton* pictureButton(QWidget* parent, const char* name, Glyph glyph,
                           const QString& word, QRect twips);
// A push button that exists for its access key ("&New": Alt+N): placed
// below the visible client area, out of the tab order.
QPushButton* accessButton(QWidget* parent, const char* name,
                          const QString& text, QRect twips);

// The list's 14 x 12 row pictures: a page with lines of text, and the same
// page crossed out in red.
QPixmap pagePicture(bool crossed);

}  // namespace app
