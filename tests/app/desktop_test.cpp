// TORVS101 on a desktop: the program's command line without a display, the
// windows' exact titles, picture buttons that show only their glyph, and the
// text window's measured font. (What the window manager itself shows is
// checked by the screenshot run under Xvfb.)
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <fstream>
#include <sstream>

#include "client/app/look.h"
#include "client/app/text_window.h"
#include "gui_fixture.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace apptest {
namespace {

struct ProgramRun {
  int code = -1;
  std::string out, err;
};

// TORVS101 with the X platform and no DISPLAY: any window system use fails.
ProgramRun torvs101(const std::string& arg) {
  bbs::testing::TempDir dir;
  const auto in = dir.path() / "in", out = dir.path() / "out",
             err = dir.path() / "err";
  std::ofstream(in).flush();
  const pid_t pid = bbs::testing::startProcess(
      {std::string(TORVS_BIN_DIR) + "/TORVS101", arg},
      bbs::testing::testEnvironment({"QT_QPA_PLATFORM=xcb"}), in, out, err);
  ProgramRun r;
  r.code = bbs::testing::waitProcess(pid);
  auto slurp = [](const std::filesystem::path& p) {
    std::ostringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  };
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

TEST(ProgramCommandLine, VersionHelpAndABadOptionAnswerWithoutADisplay) {
  const ProgramRun version = torvs101("--version");
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out, std::string("TORVS101 ") + TORVS_VERSION + "\n");
  const ProgramRun help = torvs101("--help");
  EXPECT_EQ(help.code, 0) << help.err;
  for (const char* word :
       {"--password-file <FILE>", "--profile <NAME>", "--version", "--help"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word << help.out;
  const ProgramRun bad = torvs101("--colour");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("Unknown option 'colour'"), std::string::npos)
      << bad.err;
}

TEST(ColumnFont, CharactersAdvanceEquallyAndSeventyNineColumnsFit) {
  for (int room : {560, 480}) {
    const QFont f = app::columnFont(room);
    const QFontMetrics fm(f);
    const int width = fm.horizontalAdvance(QLatin1Char('M'));
    for (char c = ' '; c <= '~'; ++c)
      ASSERT_EQ(fm.horizontalAdvance(QLatin1Char(c)), width)
          << c << " in " << f.family().toStdString() << " at " << room;
    EXPECT_LE(fm.horizontalAdvance(QString(79, 'x')), room);
    EXPECT_TRUE(app::advancesEqually(f));
  }
  // A proportional font is told apart by measuring.
  QFont sans("DejaVu Sans");
  sans.setStyleHint(QFont::SansSerif);
  sans.setPixelSize(12);
  if (QFontMetrics(sans).horizontalAdvance('i') !=
      QFontMetrics(sans).horizontalAdvance('M')) {
    EXPECT_FALSE(app::advancesEqually(sans));
  }
  // Nothing fits a tiny box: still a font whose columns line up.
  EXPECT_TRUE(app::advancesEqually(app::columnFont(10)));
}

class DesktopLook : public GuiTest {};

TEST_F(DesktopLook, WindowTitlesAreExactlyTheWindowsOwn) {
  // A display name would be appended to every title by the window system.
  EXPECT_EQ(QGuiApplication::applicationDisplayName(),
            QGuiApplication::applicationName());
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  EXPECT_EQ(w->windowHandle()->title(), "Pelmora");
  QString header, text;
  whenModal("formHeader", [&](QWidget* h) {
    header = h->windowHandle()->title();
    whenModal("formEditMsg", [&](QWidget* t) {
      text = t->windowHandle()->title();
      static_cast<QDialog*>(t)->reject();
    });
    child<QPushButton>(h, "Command3D2")->click();
    child<QPushButton>(h, "bCancel2")->click();
  });
  child<QPushButton>(w, "Command3D1")->click();
  EXPECT_EQ(header, "Message Header");
  EXPECT_EQ(text, "Message Entry");
}

// The bitmap holds the glyph at its left and nothing else; the word is the
// tooltip and the accessible name.
void expectGlyphOnly(QWidget* window, const char* name, const char* word) {
  auto* b = child<QPushButton>(window, name);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->text(), "") << name;
  EXPECT_EQ(b->toolTip(), word) << name;
  EXPECT_EQ(b->accessibleName(), word) << name;
  const QImage bitmap = b->icon().pixmap(QSize(72, 20)).toImage();
  ASSERT_EQ(bitmap.size(), QSize(72, 20)) << name;
  bool glyph = false;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 72; ++x) {
      const bool drawn = qAlpha(bitmap.pixel(x, y)) != 0;
      if (x < 21) glyph = glyph || drawn;
      if (x >= 21) {
        ASSERT_FALSE(drawn) << name << " at " << x << "," << y;
      }
    }
  EXPECT_TRUE(glyph) << name;
}

TEST_F(DesktopLook, PictureButtonsShowTheirGlyphOnly) {
  store({"--topic", "One", "--text", "x"});
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  for (auto [name, word] :
       {std::pair{"Command3D1", "New"}, std::pair{"Command3D2", "Edit"},
        std::pair{"Command3D3", "Delete"}, std::pair{"Command3D4", "Close"}})
    expectGlyphOnly(w, name, word);
  whenModal("formHeader", [&](QWidget* h) {
    for (auto [name, word] :
         {std::pair{"Command3D1", "Ok"}, std::pair{"Command3D2", "Edit"},
          std::pair{"bResend2", "Resend"}, std::pair{"bCancel2", "Cancel"},
          std::pair{"bHelp2", "Help"}})
      expectGlyphOnly(h, name, word);
    child<QPushButton>(h, "bCancel2")->click();
  });
  child<QPushButton>(w, "Command3D2")->click();
}

}  // namespace
}  // namespace apptest
