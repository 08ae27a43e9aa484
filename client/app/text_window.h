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

class TextWindow : public PlacedDialog {
 public:
  TextWindow(Client& client, QWidget* parent);

  void copy(bool append);
  void cut(bool append);
  void paste();
  void erase();
  void saveAndClose();

 private:
  QString selection() const;

  Client& client_;
  QPlainTextEdit* text_ = nullptr;
};

}  // namespace app
