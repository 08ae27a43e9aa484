// formListMsgs, the main window ("Pelmora"): the program's start-up, the
// list of mailings with a picture per row, New, Edit, Delete and Close, the
// host's notices and the shut-down.
//
// GUI thread only. startUp() registers with the kit, connects and fills the
// list; when it fails the cause is in the "Error" box and on standard error,
// the window is not shown and the caller ends the program. A request that
// fails is shown with its cause and leaves the rows as they were. After a
// save the operator is told how many users the mailing reaches. The host's
// "Session shutdown" is shown before the window closes. Closing the window,
// in any way, remembers its placement, unregisters and calls onEnded (the
// program's end); other open windows are closed with it.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QListWidget;
class QListWidgetItem;
class QTimer;

namespace app {

struct Client;

class ListWindow : public QWidget {
 public:
  explicit ListWindow(Client& client);

  bool startUp();
  // Why startUp() failed; empty after a cancelled login dialog.
  const QString& startFailure() const { return startFailure_; }
  void refreshList();
  void deleteSelected();
  void editSelected();
  void newMailing();

  std::function<void()> onEnded;
  bool ended() const { return ended_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void notice(const std::string& text);
  void setPicture(QListWidgetItem* item, bool live);
  // The selected row, or nothing after showing `error`.
  QListWidgetItem* selectedRow(const char* error);
  // Opens the header window; the new identifier after a save.
  std::optional<long> openHeader();
  // Tells the operator who will get the mailing just saved.
  void reportAudience(long id);

  Client& client_;
  QListWidget* list_ = nullptr;
  QTimer* notices_ = nullptr;
  bool ended_ = false;
  bool shutDown_ = false;
  QString startFailure_;
};

}  // namespace app
