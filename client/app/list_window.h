// formListMsgs, the main window ("Pelmora"): the program's start-up, the
// list of mailings with a picture per row, New, Edit, Delete and Close, the
// host's notices and the shut-down.
//
// GUI thread only. startUp() registers with the kit, connects and fills the
// list; when it fails nothing is shown and the caller ends the program.
// Closing the window, in any way, remembers its placement, unregisters and
// calls onEnded (the program's end); other open windows are closed with it.
#pragma once

#include <QWidget>
#include <functional>

class QListWidget;
class QListWidgetItem;
class QTimer;

namespace app {

struct Client;

class ListWindow : public QWidget {
 public:
  explicit ListWindow(Client& client);

  bool startUp();
  void refreshList();
  void deleteSelected();
  void editSelected();
  void newMailing();

  std::function<void()> onEnded;
  bool ended() const { return ended_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool connectHost();
  void notice(const std::string& text);
  void setPicture(QListWidgetItem* item, bool live);
  // The selected row, or nothing after showing `error`.
  QListWidgetItem* selectedRow(const char* error);
  void openHeader();

  Client& client_;
  QListWidget* list_ = nullptr;
  QTimer* notices_ = nullptr;
  bool ended_ = false;
};

}  // namespace app
