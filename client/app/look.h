// The look the three windows share: positions given in twips turned into
// pixels for the screen, the light-grey background, inset 3-D panels and the
// pictures we draw ourselves (button glyphs and the list's row pictures).
//
// GUI thread only. Every picture is drawn in code here; none is loaded from
// a file.
#pragma once

#include <QFrame>
#include <QPixmap>
#include <QRect>
#include <QString>

class QWidget;

namespace app {

// Twips to pixels: 15 twips a pixel at 96 dpi, scaled with the screen's
// logical dpi.
int tw(int twips);
QRect twRect(int left, int top, int width, int height);

// The windows' background, 192/192/192, and their 8-point font.
void paintGrey(QWidget* w);

// An inset 3-D panel at a twips position inside `parent`.
QFrame* insetPanel(QWidget* parent, const char* name, QRect twips);

enum class Glyph { newPage, pencil, cross, door, check, envelope, help };
// The 72 x 20 bitmap of a picture button: the glyph at its left and the
// action's word beside it.
QPixmap buttonBitmap(Glyph glyph, const QString& word);
// The list's 14 x 12 row pictures: a page with lines of text, and the same
// page crossed out in red.
QPixmap pagePicture(bool crossed);

}  // namespace app
