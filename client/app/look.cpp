/*
 * Gives the windows their common look: sizes converted from twips to pixels, grey backgrounds,
 * sunken panels, and buttons and row pictures painted in code instead of loaded from image files.
 * Layout goes through tw(), which scales with the screen's dpi, while the pictures have fixed
 * pixel sizes. The button builders take their rectangles in twips and draw their glyph through
 * buttonBitmap(). PlacedDialog adds to QDialog that the placement is stored when the dialog ends.
 */
#include "client/app/look.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include "client/kit/qt/kit_windows.h"

namespace app {
namespace {

// Falls back to 96 when there is no screen or it reports nothing usable, so tw() cannot shrink the
// layout to zero.
double dpi() {
  const QScreen* s = QGuiApplication::primaryScreen();
  const double d = s ? s->logicalDotsPerInchX() : 96.0;
  return d > 0 ? d : 96.0;
}

// Draws a page with its top right corner folded, the fold being 0.3 of the width, and leaves a
// blue pen and a white brush set, so callers choose their own before drawing more.
void drawPage(QPainter& p, QRectF r) {
  const double fold = r.width() * 0.3;
  QPainterPath page;
  page.moveTo(r.left(), r.top());
  page.lineTo(r.right() - fold, r.top());
  page.lineTo(r.right(), r.top() + fold);
  page.lineTo(r.right(), r.bottom());
  page.lineTo(r.left(), r.bottom());
  page.closeSubpath();
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(Qt::white);
  p.drawPath(page);
  p.drawLine(QPointF(r.right() - fold, r.top()),
             QPointF(r.right() - fold, r.top() + fold));
  p.drawLine(QPointF(r.right() - fold, r.top() + fold),
             QPointF(r.right(), r.top() + fold));
  p.setPen(QPen(QColor(0, 0, 128), 1));
  // Text lines start two pixels under the fold. In the row picture, 9 by 11 from (2.5, 0.5), they
  // fall at 5.2, 7.2 and 9.2, as the next would pass the limit of 10.5.
  for (double y = r.top() + fold + 2; y < r.bottom() - 1; y += 2)
    p.drawLine(QPointF(r.left() + 2, y), QPointF(r.right() - 2, y));
}

// The offsets are whole pixels chosen for the 18 by 18 square buttonBitmap() passes; a much
// smaller rectangle would make shapes overlap or turn inside out.
void drawGlyph(QPainter& p, Glyph g, QRectF r) {
  p.setRenderHint(QPainter::Antialiasing);
  switch (g) {
    case Glyph::newPage: {
      drawPage(p, r.adjusted(2, 1, -4, -1));
      p.setPen(QPen(QColor(200, 160, 0), 2));
      // For the square from 1 to 19 the centre is (16, 5), so the plus sign covers the page's
      // folded corner.
      const QPointF c(r.right() - 3, r.top() + 4);
      p.drawLine(c - QPointF(3, 0), c + QPointF(3, 0));
      p.drawLine(c - QPointF(0, 3), c + QPointF(0, 3));
      break;
    }
    case Glyph::pencil: {
      drawPage(p, r.adjusted(1, 1, -5, -1));
      p.setPen(QPen(QColor(160, 80, 0), 3, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(r.right() - 1, r.top() + 2),
                 QPointF(r.left() + 7, r.bottom() - 4));
      p.setPen(QPen(Qt::black, 1));
      p.drawLine(QPointF(r.left() + 7, r.bottom() - 4),
                 QPointF(r.left() + 5, r.bottom() - 2));
      break;
    }
    case Glyph::cross:
      p.setPen(QPen(QColor(200, 0, 0), 3, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(r.topLeft() + QPointF(3, 3), r.bottomRight() - QPointF(3, 3));
      p.drawLine(r.topRight() + QPointF(-3, 3),
                 r.bottomLeft() + QPointF(3, -3));
      break;
    case Glyph::door: {
      const QRectF frame = r.adjusted(3, 1, -5, -1);
      p.setPen(QPen(Qt::black, 1));
      p.setBrush(QColor(120, 70, 20));
      p.drawRect(frame);
      QPolygonF open;
      // The open leaf is drawn over the frame and reaches three pixels past it; its outer edge is
      // two pixels shorter at top and bottom, which makes it look turned.
      open << frame.topLeft() << QPointF(frame.right() + 3, frame.top() + 2)
           << QPointF(frame.right() + 3, frame.bottom() - 2)
           << frame.bottomLeft();
      p.setBrush(QColor(180, 120, 60));
      p.drawPolygon(open);
      p.setBrush(Qt::yellow);
      p.drawEllipse(QPointF(frame.right(), frame.center().y()), 1, 1);
      break;
    }
    case Glyph::check: {
      p.setPen(QPen(QColor(0, 140, 0), 3, Qt::SolidLine, Qt::RoundCap,
                    Qt::RoundJoin));
      QPolygonF tick;
      tick << QPointF(r.left() + 3, r.center().y())
           << QPointF(r.left() + 7, r.bottom() - 3)
           << QPointF(r.right() - 2, r.top() + 3);
      p.drawPolyline(tick);
      break;
    }
    case Glyph::envelope: {
      const QRectF e = r.adjusted(1, 3, -1, -3);
      p.setPen(QPen(Qt::black, 1));
      p.setBrush(QColor(250, 250, 220));
      p.drawRect(e);
      p.drawLine(e.topLeft(), QPointF(e.center().x(), e.center().y() + 1));
      p.drawLine(e.topRight(), QPointF(e.center().x(), e.center().y() + 1));
      break;
    }
    case Glyph::help: {
      p.setPen(QPen(QColor(0, 0, 160), 1));
      p.setBrush(QColor(255, 255, 200));
      p.drawEllipse(r.adjusted(2, 1, -2, -1));
      QFont f = p.font();
      f.setBold(true);
      f.setPixelSize(static_cast<int>(r.height() - 4));
      p.setFont(f);
      p.drawText(r, Qt::AlignCenter, "?");
      break;
    }
  }
}

}  // namespace

PlacedDialog::PlacedDialog(QWidget* parent, const char* key, bool whole)
    : QDialog(parent), key_(key), whole_(whole) {
  setModal(true);
}

// Accept, reject, Esc and the title bar's close all end here. The placement is taken before
// QDialog::done() hides the window, and only the first time, should done() be called again.
void PlacedDialog::done(int result) {
  if (!remembered_) {
    remembered_ = true;
    kit::rememberPlacement(this, key_, whole_);
  }
  QDialog::done(result);
}

// A twip is 1/1440 inch, so at 96 dpi 15 twips make a pixel and 9405 become 627. At 120 dpi they
// become 783.75, rounded to 784.
int tw(int twips) { return qRound(twips * dpi() / 1440.0); }

// Position and size are rounded separately, so a right edge can be a pixel off the rounded sum: at
// 120 dpi, 75 and 7215 give 6 + 601 = 607, while 7290 alone gives 608.
QRect twRect(int left, int top, int width, int height) {
  return QRect(tw(left), tw(top), tw(width), tw(height));
}

void paintGrey(QWidget* w) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, QColor(192, 192, 192));
  w->setPalette(pal);
  // Without this a child widget would not paint the palette's window colour itself.
  w->setAutoFillBackground(true);
  // The windows were laid out for an 8-point dialog font.
  QFont f = w->font();
  f.setPointSize(8);
  w->setFont(f);
}

QFrame* insetPanel(QWidget* parent, const char* name, QRect twips) {
  auto* f = new QFrame(parent);
  f->setObjectName(name);
  f->setFrameShape(QFrame::Panel);
  f->setFrameShadow(QFrame::Sunken);
  f->setLineWidth(1);
  f->setGeometry(twRect(twips.x(), twips.y(), twips.width(), twips.height()));
  return f;
}

QPixmap buttonBitmap(Glyph glyph) {
  // As wide as the icon size set in pictureButton(), so the glyph is not scaled and stands at the
  // left with the rest transparent.
  QPixmap pm(72, 20);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  drawGlyph(p, glyph, QRectF(1, 1, 18, 18));
  return pm;
}

QPushButton* pictureButton(QWidget* parent, const char* name, Glyph glyph,
                           const QString& word, QRect twips) {
  auto* b = new QPushButton(parent);
  b->setObjectName(name);
  b->setIcon(QIcon(buttonBitmap(glyph)));
  b->setIconSize(QSize(72, 20));
  // The button shows no text, so the tooltip and the accessible name are the only places where its
  // word appears.
  b->setToolTip(word);
  b->setAccessibleName(word);
  // In a dialog, push buttons are auto-default unless told otherwise, and Enter could then press
  // one.
  b->setAutoDefault(false);
  b->setGeometry(twRect(twips.x(), twips.y(), twips.width(), twips.height()));
  return b;
}

QPushButton* accessButton(QWidget* parent, const char* name,
                          const QString& text, QRect twips) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  // Keeps the button out of the Tab order and leaves the focus where it was when its mnemonic is
  // used.
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoDefault(false);
  b->setGeometry(twRect(twips.x(), twips.y(), twips.width(), twips.height()));
  return b;
}

QPixmap pagePicture(bool crossed) {
  QPixmap pm(14, 12);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  drawPage(p, QRectF(2.5, 0.5, 9, 11));
  if (crossed) {
    // Smoothing is turned on only after the page is drawn, so the page keeps sharp lines and just
    // the slanted cross is smoothed.
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(220, 0, 0), 2));
    p.drawLine(QPointF(1, 1), QPointF(13, 11));
    p.drawLine(QPointF(13, 1), QPointF(1, 11));
  }
  return pm;
}

}  // namespace app
