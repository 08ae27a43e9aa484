// Pictures of the three windows, for the README. Under the real X platform
// (scripts/screenshots runs this under Xvfb) they are written to the build
// directory; on the offscreen platform the test only checks that the
// windows render.
#include <QDialog>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "gui_fixture.h"

namespace apptest {
namespace {

class Screenshot : public GuiTest {};

void keep(QWidget* w, const char* name) {
  EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
  const QImage image = w->grab().toImage();
  EXPECT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), w->size() * w->devicePixelRatio());
  if (QGuiApplication::platformName() != "xcb") return;
  QDir().mkpath(TORVS_SCREENSHOT_DIR);
  EXPECT_TRUE(image.save(QString(TORVS_SCREENSHOT_DIR) + "/" + name + ".png"));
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
    whenModal("formEditMsg", [&](QWidget* t) {
      keep(t, "formEditMsg");
      static_cast<QDialog*>(t)->reject();
    });
    child<QPushButton>(h, "Command3D2")->click();
    child<QPushButton>(h, "bCancel2")->click();
  });
  child<QPushButton>(w, "Command3D2")->click();
}

}  // namespace
}  // namespace apptest
