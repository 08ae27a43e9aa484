// formHeader ("Message Header"): the header of currentMailing, with save,
// resend, the attachment's file dialog and upload, and the text window.
//
// GUI thread only; opened modally by the list window, which reads the
// outcome from currentMailing.headerOutcome after exec() returns.
#pragma once

#include "client/app/look.h"
#include "client/kit/attach_flow.h"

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

 private:
  // The save's checks and copy of the controls; false (after telling the
  // operator) when it must stop with nothing sent.
  bool prepareSave(std::string* fields);
  void sendSave(const std::string& fields);
  // True when the window names a file other than the stored attachment,
  // so the save uploads it.
  bool newAttachment() const;
  kit::AttachOutcome saveWithNewAttachment();

  Client& client_;
  QLineEdit *class_, *key_, *minAge_, *maxAge_, *topic_, *from_, *dist_, *days_,
      *attachment_;
  QComboBox* sex_;
  QRadioButton *yes_, *no_;
};

}  // namespace app
