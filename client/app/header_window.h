// formHeader ("Message Header"): the header of currentMailing, with save,
// resend, the attachment's file dialog and upload, and the text window.
//
// GUI thread only; opened modally by the list window, which reads the
// outcome from currentMailing.headerOutcome after exec() returns. For a new
// mailing the window asks the host for its defaults; when that request
// fails the operator is told and loaded() is false (the window is not to be
// shown). Before a save, each warning about the header (a number that is
// not one, ages that admit nobody, a text that will be cut, an empty topic,
// a mailing nobody fits) is one Yes/No question, default No; No stops with
// nothing sent. A save is done only when the host answered that it stored
// the mailing; a save that fails or is refused is told with its cause, and
// the window stays open with everything as typed.
#pragma once

#include <optional>
#include <QStringList>
#include <cstdint>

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
  // Everything the window would save, the text included: a change to any
  // of it since opening is unsaved.
  QStringList state() const;

  bool loaded() const { return loaded_; }
  // The identifier the host gave the mailing, once saved.
  std::optional<long> savedId() const { return savedId_; }

 protected:
  // Esc throws changes away only after asking.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // The save's checks and copy of the controls; false (after telling the
  // operator) when it must stop with nothing sent.
  bool prepareSave(std::string* fields);
  // True when the window names a file other than the stored attachment,
  // so the save uploads it.
  bool newAttachment() const;
  kit::AttachOutcome saveWithNewAttachment();
  // The warnings as questions; true when there were none or each was
  // answered Yes. `notDone` says what did not happen when the preview's
  // request fails.
  bool confirmWarnings(const QString& notDone);
  // `after`: what the operator must know when the save fails (a resend has
  // deleted the stored mailing already).
  void sendSave(const std::string& fields, const QString& after = QString());

  Client& client_;
  QLineEdit *class_, *key_, *minAge_, *maxAge_, *topic_, *from_, *dist_, *days_,
      *attachment_;
  QComboBox* sex_;
  QRadioButton *yes_, *no_;
  bool loaded_ = true;
  std::optional<long> savedId_;
  // The sex the window opened with: kept when it is none of the list's
  // choices and the operator chose none.
  std::int16_t openedSex_ = 0;
  QStringList opened_;
};

}  // namespace app
