// The text window: line ends in and out, the 79-column save, the clipboard
// commands, Exit and help. Opened from a header window on a real host.
#include <QAction>
#include <QClipboard>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>

#include "client/app/text_window.h"
#include "gui_fixture.h"

namespace apptest {
namespace {

// Each test gets a running client. The windows are modal, so a click that opens one returns only
// once it has closed; the handler that works in the window must therefore be armed with whenModal
// before the click.
class TextWindowTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use client_ and
    // list_ without checking them.
    ASSERT_NE(startClient(), nullptr);
  }
  // Opens the text window from a new mailing's header window, runs `act`
  // in it; the header window is cancelled afterwards.
  void inTextWindow(
      std::function<void(app::TextWindow*, QPlainTextEdit*)> act) {
    // The handlers nest as the windows do: the one for the text window is armed inside the
    // header's handler, just before the button that opens it is clicked.
    whenModal("formHeader", [this, act](QWidget* h) {
      whenModal("formEditMsg", [act](QWidget* t) {
        act(static_cast<app::TextWindow*>(t),
            child<QPlainTextEdit>(t, "Text1"));
      });
      child<QPushButton>(h, "Command3D2")->click();
      opened_ = true;
      child<QPushButton>(h, "bCancel2")->click();
    });
    child<QPushButton>(list_.get(), "Command3D1")->click();
    // The checks of a test sit in callbacks, and a callback that never runs fails nothing. This
    // flag turns a header window that did not open into a failure.
    ASSERT_TRUE(opened_);
  }
  static void trigger(QWidget* w, const char* name) {
    QAction* a = w->findChild<QAction*>(name);
    // The assertion leaves only this helper, so the caller goes on after a missing action.
    ASSERT_NE(a, nullptr) << name;
    a->trigger();
  }
  // The range excludes its end: 0 to 5 in "alpha beta gamma" selects "alpha". The anchor stays at
  // the first position and the cursor ends at the second.
  static void select(QPlainTextEdit* box, int from, int to) {
    QTextCursor c = box->textCursor();
    c.setPosition(from);
    c.setPosition(to, QTextCursor::KeepAnchor);
    box->setTextCursor(c);
  }
  // The text as the header window will send it: set just before the header
  // window opens its text window (the new mailing starts empty).
  std::string saved_;
  bool opened_ = false;
};

TEST_F(TextWindowTest, ANewMailingStartsWithAnEmptyText) {
  inTextWindow([&](app::TextWindow* t, QPlainTextEdit* box) {
    EXPECT_EQ(t->windowTitle(), "Message Entry");
    EXPECT_EQ(box->toPlainText(), "");
    // The marker makes the last check mean something: the text was empty before, so only a value
    // set in between shows that it is emptied again.
    client_->currentMailing.text = "unchanged";
    trigger(t, "mnu_exit");
  });
  EXPECT_EQ(client_->currentMailing.text, "");  // New empties it on return
}

TEST_F(TextWindowTest, SaveFitsLinesInto79Columns) {
  // 69 letters, a blank and 30 letters make 100 columns. The blank in column 70 is the only place
  // to break, and the save puts a line end there instead of it.
  const std::string hundred = std::string(69, 'a') + ' ' + std::string(30, 'b');
  std::string result;
  whenModal("formHeader", [&](QWidget* h) {
    // The mailing holds a carriage return between lines, while the box works with newlines; the
    // two checks below see the text after that conversion.
    client_->currentMailing.text = "first line\rsecond line";
    whenModal("formEditMsg", [&](QWidget* t) {
      auto* box = child<QPlainTextEdit>(t, "Text1");
      EXPECT_EQ(box->document()->blockCount(), 2);
      EXPECT_EQ(box->toPlainText(), "first line\nsecond line");
      trigger(t, "mnu_Save");
    });
    child<QPushButton>(h, "Command3D2")->click();
    // Lines that already fit come back unchanged, with carriage returns again.
    EXPECT_EQ(client_->currentMailing.text, "first line\rsecond line");

    whenModal("formEditMsg", [&](QWidget* t) {
      auto* box = child<QPlainTextEdit>(t, "Text1");
      // Four cases in one text: a long line with a blank, 85 letters with no blank to break at, an
      // empty line, and a line of exactly 79 that must stay whole. A newline ends the text.
      box->setPlainText(QString::fromStdString(hundred) + "\n" +
                        QString(85, 'x') + "\n\n" + QString(79, 'y') + "\n");
      trigger(t, "mnu_Save");
    });
    child<QPushButton>(h, "bEdit")->click();
    result = client_->currentMailing.text;
    child<QPushButton>(h, "bCancel2")->click();
  });
  child<QPushButton>(list_.get(), "bNew")->click();
  // The 85 letters are cut hard into 79 and 6. The two returns together are the end of that line
  // and the empty one after it, and the newline at the very end of the text is dropped.
  EXPECT_EQ(result, std::string(69, 'a') + '\r' + std::string(30, 'b') + '\r' +
                        std::string(79, 'x') + '\r' + std::string(6, 'x') +
                        "\r\r" + std::string(79, 'y'));
}

TEST_F(TextWindowTest, TheClipboardCommands) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  inTextWindow([&](app::TextWindow* t, QPlainTextEdit* box) {
    box->setPlainText("alpha beta gamma");
    // Text already on the clipboard shows that the append command adds to it rather than replacing
    // it. Nothing is put between the pieces, so two appends give "before:alphagamma".
    clipboard->setText("before:");
    select(box, 0, 5);
    trigger(t, "mnu_CopyAppend");
    select(box, 11, 16);
    trigger(t, "mnu_CopyAppend");
    EXPECT_EQ(clipboard->text(), "before:alphagamma");
    EXPECT_EQ(box->toPlainText(), "alpha beta gamma");

    select(box, 6, 10);
    trigger(t, "mnu_Copy");
    EXPECT_EQ(clipboard->text(), "beta");

    select(box, 0, 5);
    // Paste replaces the selection, so "alpha" gives way to the copied "beta".
    trigger(t, "mnu_Paste");
    EXPECT_EQ(box->toPlainText(), "beta beta gamma");

    // Cut takes the selection and empties the whole text.
    select(box, 5, 9);
    trigger(t, "mnu_cut");
    EXPECT_EQ(clipboard->text(), "beta");
    EXPECT_EQ(box->toPlainText(), "");

    box->setPlainText("one two");
    select(box, 4, 7);
    // The clipboard still holds "beta" from the cut above, so appending "two" gives "betatwo".
    trigger(t, "mnu_cutappend");
    EXPECT_EQ(clipboard->text(), "betatwo");
    EXPECT_EQ(box->toPlainText(), "");

    box->setPlainText("something");
    // Nothing is selected here: delete empties the whole text and leaves the clipboard alone.
    trigger(t, "mnu_delete");
    EXPECT_EQ(box->toPlainText(), "");
    EXPECT_EQ(clipboard->text(), "betatwo");
    trigger(t, "mnu_exit");
  });
}

TEST_F(TextWindowTest, ExitLeavesTheTextAsItWas) {
  std::string after;
  whenModal("formHeader", [&](QWidget* h) {
    client_->currentMailing.text = "kept\rtext";
    whenModal("formEditMsg", [&](QWidget* t) {
      child<QPlainTextEdit>(t, "Text1")->setPlainText("typed over");
      trigger(t, "mnu_exit");
    });
    child<QPushButton>(h, "Command3D2")->click();
    // Read between the two openings, so that each way of leaving is judged by itself.
    after = client_->currentMailing.text;
    // Closing by the window's own close command does not save either.
    whenModal("formEditMsg", [&](QWidget* t) {
      child<QPlainTextEdit>(t, "Text1")->setPlainText("typed again");
      t->close();
    });
    child<QPushButton>(h, "Command3D2")->click();
    EXPECT_EQ(client_->currentMailing.text, "kept\rtext");
    child<QPushButton>(h, "bCancel2")->click();
  });
  child<QPushButton>(list_.get(), "Command3D1")->click();
  EXPECT_EQ(after, "kept\rtext");
}

TEST_F(TextWindowTest, MenusFontAndHelp) {
  inTextWindow([&](app::TextWindow* t, QPlainTextEdit* box) {
    const std::pair<const char*, const char*> captions[] = {
        {"mnu_Save", "&Save && exit"},
        {"mnu_exit", "E&xit"},
        {"mnu_cut", "Cu&t"},
        {"mnu_Copy", "&Copy"},
        {"mnu_Paste", "&Paste"},
        {"mnu_delete", "&Delete"},
        {"mnu_cutappend", "Cut && append"},
        {"mnu_CopyAppend", "Copy && append"},
        {"mnu_Help", "&Help"}};
    for (const auto& [name, caption] : captions) {
      QAction* a = t->findChild<QAction*>(name);
      ASSERT_NE(a, nullptr) << name;
      EXPECT_EQ(a->text(), caption) << name;
      // Ctrl+S saves all the same, as the next test shows, but it must not come from the shortcut
      // of one of these actions.
      EXPECT_TRUE(a->shortcut().isEmpty()) << name;
    }
    EXPECT_EQ(child<QMenu>(t, "mnu_File")->title(), "&File");
    EXPECT_EQ(child<QMenu>(t, "mnu_Edit")->title(), "&Edit");
    // Measured, not the font's claim: every printable character advances
    // the same, and 79 of them fit the box.
    const QFontMetrics fm(box->font());
    for (char c = ' '; c <= '~'; ++c)
      EXPECT_EQ(fm.horizontalAdvance(QLatin1Char(c)),
                fm.horizontalAdvance(QLatin1Char('M')))
          << c << " in " << box->font().family().toStdString();
    const int columns = fm.horizontalAdvance(QString(79, 'M'));
    EXPECT_LE(columns, box->viewport()->width());
    trigger(t, "mnu_Help");
    trigger(t, "mnu_exit");
  });
  // The viewer is looked up after both modal windows have closed, so it has to outlive them.
  QWidget* viewer = openHelpViewer();
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->property("context").toInt(), 1003);
  viewer->close();
}

TEST_F(TextWindowTest, CtrlSSavesAndEscAsksBeforeThrowingTheTextAway) {
  std::vector<QString> questions;
  bool yes = false;
  kit::setDialogHook([&](const kit::DialogRequest& r) {
    if (r.kind == kit::DialogRequest::Kind::question)
      questions.push_back(r.title);
    // An empty answer leaves the text window open, as No does. Setting yes between two key presses
    // lets one hook give both answers.
    return yes ? std::optional<QString>("Yes") : std::optional<QString>();
  });
  std::string afterSave, afterYes;
  bool stayed = false;
  whenModal("formHeader", [&](QWidget* h) {
    whenModal("formEditMsg", [&](QWidget* t) {
      auto* box = child<QPlainTextEdit>(t, "Text1");
      box->setPlainText("typed");
      QApplication::setActiveWindow(t);
      // The key goes to the native window, not to a widget, so the window must be active first.
      ASSERT_TRUE(QTest::qWaitForWindowActive(t));
      QTest::keyClick(t->windowHandle(), Qt::Key_S, Qt::ControlModifier);
      // If the key did nothing, the modal window would stay open and hang the test. Rejecting it
      // lets the test go on and fail at the check of afterSave.
      if (t->isVisible()) static_cast<QDialog*>(t)->reject();  // not saved
    });
    child<QPushButton>(h, "Command3D2")->click();
    afterSave = client_->currentMailing.text;
    whenModal("formEditMsg", [&](QWidget* t) {
      child<QPlainTextEdit>(t, "Text1")->setPlainText("thrown away");
      QTest::keyClick(t, Qt::Key_Escape);  // answered No
      stayed = t->isVisible();
      yes = true;
      QTest::keyClick(t, Qt::Key_Escape);
      if (t->isVisible()) static_cast<QDialog*>(t)->reject();
    });
    child<QPushButton>(h, "Command3D2")->click();
    afterYes = client_->currentMailing.text;
    child<QPushButton>(h, "bCancel2")->click();
  });
  child<QPushButton>(list_.get(), "Command3D1")->click();
  EXPECT_EQ(afterSave, "typed");
  EXPECT_TRUE(stayed);
  // "typed" is what the first opening saved; after Yes the text "thrown away" must not have
  // replaced it.
  EXPECT_EQ(afterYes, "typed");
  // Two questions come from the two Escapes, so Ctrl+S asked none.
  EXPECT_EQ(questions,
            (std::vector<QString>{"Message Entry", "Message Entry"}));
}

TEST_F(TextWindowTest, TheHelpKeyOpensTheFocusedControlsContext) {
  inTextWindow([&](app::TextWindow* t, QPlainTextEdit* box) {
    QApplication::setActiveWindow(t);
    ASSERT_TRUE(QTest::qWaitForWindowActive(t));
    // Help depends on the control with the focus, so the box gets it before F1 is sent. The
    // context expected below is the one that the Help menu gives.
    box->setFocus();
    QTest::keyClick(t->windowHandle(), Qt::Key_F1);
    trigger(t, "mnu_exit");
  });
  QWidget* viewer = openHelpViewer();
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->property("context").toInt(), 1003);
  viewer->close();
}

}  // namespace
}  // namespace apptest
