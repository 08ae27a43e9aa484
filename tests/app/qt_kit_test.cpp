// The kit's Qt driver against a scripted host: the GUI thread keeps running
// while a reply is awaited, operator input is held off meanwhile, and a
// notice that comes with a reply reaches the handler after the call.
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "client/kit/qt/qt_kit.h"
#include "kit/wire_host.h"
#include "support/temp_dir.h"

namespace {

using kittest::WireHost;

// A host whose reply waits until the test lets it go (or, should the GUI
// thread be frozen, gives up so that the test fails instead of hanging).
struct HeldHost {
  std::atomic<bool> release{false};
  WireHost host{[this](const wire::Message&) {
    const auto giveUp =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!release && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::yield();
    return std::vector<wire::Message>{
        wire::Notice{"backup at noon"},
        wire::ReplyText{release ? "after the tick" : "gave up"}};
  }};
};

TEST(QtKit, TheGuiRunsAndTakesNoInputWhileAReplyIsAwaited) {
  bbs::testing::TempDir home;
  ::setenv("TORVS_HOME", home.path().c_str(), 1);
  HeldHost held;
  kit::QtKit kit;
  std::vector<std::string> notices;
  bool busyAtNotice = true;
  ASSERT_TRUE(kit.registerApp("TORVSH", [&](const std::string& text) {
    notices.push_back(text);
    busyAtNotice = kit.busy();
  }));
  ASSERT_TRUE(kit.connectTo("127.0.0.1", held.host.port(), "SYSOP", "pw"))
      << kit.lastError();

  QPushButton button("Press");
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  int pressed = 0;
  QObject::connect(&button, &QPushButton::clicked, [&] { ++pressed; });
  // Runs on the GUI thread while the call below waits: only a running event
  // loop gets here, and the click it sends must not reach the button.
  bool clickedWhileBusy = false;
  QTimer::singleShot(0, [&] {
    clickedWhileBusy = kit.busy();
    QTest::mouseClick(&button, Qt::LeftButton);
    held.release = true;
  });
  EXPECT_EQ(kit.sendCommand("sa:torvsh_list"), "after the tick");
  EXPECT_TRUE(clickedWhileBusy);
  EXPECT_EQ(pressed, 0);
  EXPECT_EQ(kit.sendCommand("again"), "after the tick");  // busy is over

  EXPECT_TRUE(QTest::qWaitFor([&] { return notices.size() == 2; }, 60'000));
  EXPECT_EQ(notices,
            (std::vector<std::string>{"backup at noon", "backup at noon"}));
  EXPECT_FALSE(busyAtNotice);
  QTest::mouseClick(&button, Qt::LeftButton);
  EXPECT_EQ(pressed, 1);
  kit.release();
  ::unsetenv("TORVS_HOME");
}

}  // namespace
