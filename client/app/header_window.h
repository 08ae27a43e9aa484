// formHeader ("Message Header"): the header of currentMailing, with save,
// resend, the attachment's file dialog and upload, and the text window.
//
// GUI thread only; opened modally by the list window, which reads the
// outcome from currentMailing.headerOutcome after exec() returns.
#pragma once

#include <QStringList>
#include <cstdint>

#include "client/app/look.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace app {

struct Client;

class HeaderWindow : public PlacedDialog {
 public:
  HeaderWindow(Client& client, QWidget* parent);

  void save();
  void resend();
  void chooseAttachment();
  void editText();
  void cancel();
  // Everything the window would save, the text included: a change to any
  // of it since opening is unsaved.
  QStringList state() const;

 protected:
  // Esc throws changes away only after asking.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The save's checks and copy of the controls; false (after telling the
  // operator) when it must stop with nothing sent.
  bool prepareSave(std::string* fields);
  void sendSave(const std::string& fields);

  Client& client_;
  QLineEdit *class_, *key_, *minAge_, *maxAge_, *topic_, *from_, *dist_, *days_,
      *attachment_;
  QComboBox* sex_;
  QRadioButton *yes_, *no_;
  // The sex the window opened with: kept when it is none of the list's
  // choices and the operator chose none.
  std::int16_t openedSex_ = 0;
  QStringList opened_;
};

}  // namespace app
