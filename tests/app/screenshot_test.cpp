// Pictures of the three windows, an open menu, a combo box's list and a
// message box, for the README. Under the real X platform (scripts/screenshots
// runs this under Xvfb with a window manager) they are written to the build
// directory, and the menu, the list and the message box are read back from
// the screen itself, so a popup the X server shows as a black rectangle
// fails; on the offscreen platform the test only checks that they render.
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QWindow>

#include "gui_fixture.h"

namespace apptest {
namespace {

class Screenshot : public GuiTest {};

bool onX() { return QGuiApplication::platformName() == "xcb"; }

void save(const QImage& image, const char* name) {
  if (!onX()) return;
  QDir().mkpath(TORVS_SCREENSHOT_DIR);
  EXPECT_TRUE(image.save(QString(TORVS_SCREENSHOT_DIR) + "/" + name + ".png"));
}

void keep(QWidget* w, const char* name) {
  EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
  const QImage image = w->grab().toImage();
  EXPECT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), w->size() * w->devicePixelRatio());
  save(image, name);
}

// What the X server shows of the window: its client area, or with the
// window manager's frame around it.
QImage onScreen(QWidget* w, bool frame) {
  const QRect r = frame ? w->frameGeometry()
                        : QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
  return w->screen()
      ->grabWindow(0, r.x(), r.y(), r.width(), r.height())
      .toImage();
}

// A drawn window shows text and edges: more than a couple of colours.
bool drawn(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2) {
      colours.insert(image.pixel(x, y));
      if (colours.size() > 3) return true;
    }
  return false;
}

// Keeps the picture the screen shows of `w`, a popup or a box of its own.
void keepFromScreen(QWidget* w, const char* name) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w)) << name;
  if (!onX()) {
    keep(w, name);
    return;
  }
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return drawn(onScreen(w, false)); }, 60'000))
      << name << " is not drawn on the screen";
  save(onScreen(w, true), name);
}

TEST_F(Screenshot, TheThreeWindows) {
  store({"--topic", "Welcome to the board", "--class", "NEW", "--text",
         "Hello and welcome!"});
  store({"--topic", "Book club on Thursday", "--sex", "female", "--days", "14",
         "--text", "We meet at eight."});
  store({"--topic", "Maintenance tonight", "--key", "SYSOP", "--hold", "--text",
         "The board is down from two to three."});
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  keep(w, "formListMsgs");
  whenModal("formHeader", [&](QWidget* h) {
    keep(h, "formHeader");
    auto* sex = child<QComboBox>(h, "Sex");
    sex->showPopup();
    keepFromScreen(sex->view()->window(), "comboList");
    sex->hidePopup();
    whenModal("formEditMsg", [&](QWidget* t) {
      keep(t, "formEditMsg");
      auto* edit = child<QMenu>(t, "mnu_Edit");
      edit->popup(t->mapToGlobal(QPoint(40, 20)));
      keepFromScreen(edit, "menuEdit");
      edit->hide();
      static_cast<QDialog*>(t)->reject();
    });
    child<QPushButton>(h, "Command3D2")->click();
    child<QPushButton>(h, "bCancel2")->click();
  });
  child<QPushButton>(w, "Command3D2")->click();

  // A real message box: Delete with no row selected.
  kit::setDialogHook(nullptr);
  child<QListWidget>(w, "List")->clearSelection();
  QString shown;
  whenModal("kitMessageBox", [&](QWidget* box) {
    shown = static_cast<QMessageBox*>(box)->text();
    keepFromScreen(box, "messageBox");
    static_cast<QMessageBox*>(box)->accept();
  });
  child<QPushButton>(w, "Command3D3")->click();
  EXPECT_EQ(shown, "You must select an item to delete!");
}

// The title the window manager shows: the X window's _NET_WM_NAME.
std::string shownTitle(QWidget* w) {
  QProcess xprop;
  xprop.start("xprop", {"-id", QString::number(w->winId()), "_NET_WM_NAME"});
  if (!xprop.waitForFinished(60'000)) return "(xprop did not answer)";
  const QString out = QString::fromUtf8(xprop.readAllStandardOutput());
  const qsizetype quote = out.indexOf('"');
  return (quote < 0 ? out.trimmed()
                    : out.mid(quote + 1, out.lastIndexOf('"') - quote - 1))
      .toStdString();
}

TEST_F(Screenshot, TheWindowManagerShowsTheWindowsOwnTitlesUncut) {
  if (!onX()) GTEST_SKIP() << "needs the X platform and a window manager";
  kit::setDialogHook(nullptr);
  std::string login;
  int loginWidth = 0, loginNeeds = 0;
  whenModal("kitLogin", [&](QWidget* d) {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(d));
    login = shownTitle(d);
    loginWidth = d->frameGeometry().width();
    // The title and the window manager's icon and three buttons.
    loginNeeds =
        d->fontMetrics().horizontalAdvance(QString::fromStdString(login)) +
        4 * 24;
    static_cast<QDialog*>(d)->reject();
  });
  EXPECT_EQ(startClient(Password::dialog), nullptr);
  EXPECT_EQ(login, "Log in");
  EXPECT_GE(loginWidth, loginNeeds);

  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  EXPECT_EQ(shownTitle(w), "Pelmora");
  std::string header, text, error;
  whenModal("formHeader", [&](QWidget* h) {
    header = shownTitle(h);
    whenModal("formEditMsg", [&](QWidget* t) {
      text = shownTitle(t);
      static_cast<QDialog*>(t)->reject();
    });
    child<QPushButton>(h, "Command3D2")->click();
    child<QPushButton>(h, "bCancel2")->click();
  });
  child<QPushButton>(w, "Command3D1")->click();
  whenModal("kitMessageBox", [&](QWidget* box) {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
    error = shownTitle(box);
    static_cast<QMessageBox*>(box)->accept();
  });
  child<QPushButton>(w, "Command3D2")->click();  // nothing to edit
  EXPECT_EQ(header, "Message Header");
  EXPECT_EQ(text, "Message Entry");
  EXPECT_EQ(error, "Error");
}

// Under a window manager a window has a frame; its placement must bring the
// frame back to the same corner however often it is closed and opened.
TEST_F(Screenshot, PlacementsDoNotDriftUnderAWindowManager) {
  if (!onX()) GTEST_SKIP() << "needs the X platform and a window manager";
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  if (!QTest::qWaitFor([&] { return w->geometry().topLeft() != w->pos(); },
                       10'000))
    GTEST_SKIP() << "no window manager decorates the window";
  const QPoint corner(200, 150);
  w->move(corner);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->pos() == corner; }, 30'000));
  const QPoint client = w->geometry().topLeft();
  for (int run = 0; run < 3; ++run) {
    list_->close();
    w = startClient();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return w->pos() == corner && w->geometry().topLeft() == client; },
        30'000))
        << "run " << run << ": frame at " << w->pos().x() << ","
        << w->pos().y();
  }
  for (int run = 0; run < 3; ++run) {
    QPoint at;
    whenModal("formHeader", [&](QWidget* h) {
      EXPECT_TRUE(QTest::qWaitForWindowExposed(h));
      if (run == 0) h->move(corner + QPoint(40, 30));
      EXPECT_TRUE(QTest::qWaitFor(
          [&] { return h->pos() == corner + QPoint(40, 30); }, 30'000));
      at = h->pos();
      child<QPushButton>(h, "bCancel2")->click();
    });
    child<QPushButton>(w, "Command3D1")->click();
    EXPECT_EQ(at, corner + QPoint(40, 30)) << "run " << run;
  }
}

}  // namespace
}  // namespace apptest
