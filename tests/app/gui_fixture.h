// The GUI tests' fixture: a real host (ServeHost), TORVS_HOME pointing at its
// kit directory, one Client and its list window started as the program
// starts it, modal boxes answered through the kit's dialog hook, and helpers
// that find widgets by objectName and act inside modal windows.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/app/client.h"
#include "client/app/list_window.h"
#include "client/kit/qt/kit_windows.h"
#include "serve_host.h"

namespace apptest {

// Finds the named child; fails the test when there is none (and it was
// expected).
template <class W = QWidget>
W* child(QObject* root, const char* name, bool expected = true) {
  W* w = root ? root->findChild<W*>(name) : nullptr;
  if (expected) {
    EXPECT_NE(w, nullptr) << "no " << name;
  }
  return w;
}

// Runs `act` once the modal window named `name` is the active modal widget:
// a timer looks for it on every turn of the event loop, so the test acts
// inside the window's own exec().
inline void whenModal(const char* name, std::function<void(QWidget*)> act) {
  auto* timer = new QTimer(qApp);
  timer->setObjectName("whenModal");
  timer->setInterval(0);
  QObject::connect(timer, &QTimer::timeout, timer,
                   [timer, name = std::string(name), act] {
                     QWidget* w = QApplication::activeModalWidget();
                     if (!w || w->objectName().toStdString() != name) return;
                     timer->stop();
                     timer->deleteLater();
                     act(w);
                   });
  timer->start();
}

// The help viewer when it is open, else nothing.
inline QWidget* openHelpViewer() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->objectName() == "helpViewer" && top->isVisible()) return top;
  return nullptr;
}

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.started()) << host_.log();
    ::setenv("TORVS_HOME", host_.kitHome().c_str(), 1);
    ::unsetenv("TORVS_PASSWORD");
    kit::setDialogHook([this](const kit::DialogRequest& r) {
      boxes_.push_back(r);
      if (r.kind == kit::DialogRequest::Kind::fileOpen) return fileAnswer_;
      if (r.kind == kit::DialogRequest::Kind::password &&
          nextPassword_ < passwords_.size())
        return passwords_[nextPassword_++];
      return std::optional<QString>();
    });
  }

  void TearDown() override {
    // A window a failed test waited for must not be acted on by the next.
    for (QTimer* t : qApp->findChildren<QTimer*>("whenModal")) delete t;
    list_.reset();
    client_.reset();
    kit::setDialogHook(nullptr);
  }

  // Starts the client as the program does; the list window when it started.
  enum class Password { file, wrongFile, dialog };
  app::ListWindow* startClient(Password how = Password::file) {
    client_ = std::make_unique<app::Client>();
    if (how == Password::file)
      client_->options.passwordFile = host_.passwordFile();
    if (how == Password::wrongFile)
      client_->options.passwordFile = host_.wrongPasswordFile();
    list_ = std::make_unique<app::ListWindow>(*client_);
    list_->onEnded = [this] { ended_ = true; };
    if (!list_->startUp()) return nullptr;
    list_->show();
    return list_.get();
  }

  CtlRun ctl(const std::vector<std::string>& args) { return host_.ctl(args); }

  // Stores a mailing with torvs-ctl; its identifier.
  std::string store(std::vector<std::string> args) {
    args.insert(args.begin(), "add");
    CtlRun r = ctl(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  // The error boxes shown so far, as their texts.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& b : boxes_)
      if (b.kind == kit::DialogRequest::Kind::message && b.title == "Error" &&
          b.style == kit::kStyleStop)
        out.push_back(b.text.toStdString());
    return out;
  }

  ServeHost host_;
  std::unique_ptr<app::Client> client_;
  std::unique_ptr<app::ListWindow> list_;
  std::vector<kit::DialogRequest> boxes_;
  std::optional<QString> fileAnswer_;
  // Answers of the login dialog, in turn; nothing: Cancel.
  std::vector<std::optional<QString>> passwords_;
  std::size_t nextPassword_ = 0;
  bool ended_ = false;
};

}  // namespace apptest
