// formEditMsg ("Message Entry"): the text of currentMailing in a fixed-pitch
// text box, the clipboard commands (two of them appending to the clipboard),
// and save-and-exit, which writes the text back in lines of at most 79
// characters joined by CR.
//
// GUI thread only; opened modally by the header window.
#pragma once

#include "client/app/look.h"

class QPlainTextEdit;

namespace app {

struct Client;

// True when every printable ASCII character advances the same width in
// `font`, measured rather than taken from the font's own claim (fontconfig
// reports some monospaced fonts as proportional).
bool advancesEqually(const QFont& font);
// The font for the text box: the largest (16 to 6 pixels) of the fixed-pitch
// candidates that advances equally and fits 79 columns in `room` pixels; the
// smallest measured-equal one when none fits.
QFont columnFont(int room);

class TextWindow : public PlacedDialog {
 public:
  TextWindow(Client& client, QWidget* parent);

  void copy(bool append);
  void cut(bool append);
  void paste();
  void erase();
  void saveAndClose();

 protected:
  // Esc throws a changed text away only after asking.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QString selection() const;

  Client& client_;
  QPlainTextEdit* text_ = nullptr;
  QString opened_;
};

}  // namespace app
