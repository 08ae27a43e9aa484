// The header window against a real host: the defaults of a new mailing, the
// save and its checks, attachments and their upload, Resend, the file dialog
// and help.
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextBrowser>
#include <fstream>

#include "client/app/look.h"
#include "client/core/command_set.h"
#include "client/core/reply_fields.h"
#include "gui_fixture.h"
#include "wire/frame.h"

namespace apptest {
namespace {

using core::HeaderOutcome;

// These tests operate the header window through its buttons and fields and then check the outcome
// in the list, in the host's files and through torvs-ctl. onNew and onEdit run a lambda inside the
// open modal window and return once it has closed, so checks on the stored result follow the call.
// The window and the tests share client_->currentMailing, where the tests put the message text
// without opening the text editor. Identifiers start at 100 on a fresh host, which is why they
// appear as constants, and torvs-ctl's exit code 4 stands for nothing found.
QString rowId(QListWidget* list, int row) {
  // The identifier is the sixth tab-separated field of a row. value(5) gives an empty string for a
  // shorter row, where an index would go out of range.
  return list->item(row)->text().split('\t').value(5);
}

// The action passed to onNew or onEdit must get the window closed, by a save that succeeds, a
// Cancel or reject(); otherwise the click that opened it does not return.
class HeaderWindowTest : public GuiTest {
 protected:
  // Opens the header window for a new mailing, runs `act` in it.
  void onNew(std::function<void(QWidget*)> act) {
    // Armed before the click: the click blocks in the window's own event loop, and the timer runs
    // the action from there.
    whenModal("formHeader", std::move(act));
    child<QPushButton>(list_.get(), "Command3D1")->click();
  }
  // Works on the mailing the list window has current; the tests select no row and keep a single
  // mailing in the list.
  void onEdit(std::function<void(QWidget*)> act) {
    whenModal("formHeader", std::move(act));
    child<QPushButton>(list_.get(), "Command3D2")->click();
  }
  QListWidget* list() { return child<QListWidget>(list_.get(), "List"); }
};

TEST_F(HeaderWindowTest, NewOpensWithTheDefaultsAndWithoutResend) {
  ASSERT_NE(startClient(), nullptr);
  onNew([&](QWidget* h) {
    EXPECT_EQ(h->windowTitle(), "Message Header");
    EXPECT_TRUE(static_cast<QDialog*>(h)->isModal());
    EXPECT_EQ(child<QLineEdit>(h, "MsgFrom")->text(), "SYSOP");
    EXPECT_EQ(child<QLineEdit>(h, "Class")->text(), "");
    EXPECT_EQ(child<QLineEdit>(h, "Key")->text(), "");
    EXPECT_EQ(child<QComboBox>(h, "Sex")->currentText(), "MALE & FEMALE");
    EXPECT_EQ(child<QLineEdit>(h, "MinAge")->text(), "18");
    EXPECT_EQ(child<QLineEdit>(h, "MaxAge")->text(), "99");
    EXPECT_EQ(child<QLineEdit>(h, "DaysActive")->text(), "30");
    EXPECT_EQ(child<QLineEdit>(h, "MsgDist")->text(), "ALL");
    EXPECT_TRUE(child<QRadioButton>(h, "bYes")->isChecked());
    // There is nothing to send again yet; the button is visible when a stored mailing is edited.
    EXPECT_FALSE(child(h, "bResend2")->isVisible());
    // Cancel and Help moved up one place each.
    EXPECT_EQ(child(h, "bCancel2")->geometry(),
              app::twRect(7440, 1095, 1170, 390));
    EXPECT_EQ(child(h, "bHelp2")->geometry(),
              app::twRect(7440, 1530, 1170, 390));
    child<QPushButton>(h, "bCancel2")->click();
  });
  EXPECT_EQ(client_->currentMailing.headerOutcome, HeaderOutcome::notSaved);
}

TEST_F(HeaderWindowTest, BlankTextIsRefusedAndNothingIsSent) {
  ASSERT_NE(startClient(), nullptr);
  onNew([&](QWidget* h) {
    // Blanks alone count as a blank message, not just an empty text.
    client_->currentMailing.text = "   ";
    child<QPushButton>(h, "Command3D1")->click();
    EXPECT_TRUE(h->isVisible());
    EXPECT_EQ(errors(),
              std::vector<std::string>{"You cannot save a blank message!"});
    // bCancel is a button of its own beside bCancel2, and closes the window as well. bOk and
    // bResend are likewise used in place of Command3D1 and bResend2 in some tests.
    child<QPushButton>(h, "bCancel")->click();
  });
  EXPECT_EQ(ctl({"list"}).code, 4);  // the store is still empty
  EXPECT_EQ(list()->count(), 0);
}

TEST_F(HeaderWindowTest, SavingANewMailingStoresTheExampleFields) {
  ASSERT_NE(startClient(), nullptr);
  onNew([&](QWidget* h) {
    child<QLineEdit>(h, "Topic")->setText("Club news");
    // This choice comes out as Receipt: NO below, while Active stays YES.
    child<QRadioButton>(h, "bNo")->setChecked(true);
    client_->currentMailing.text = "Line one\rLine two";
    child<QPushButton>(h, "bOk")->click();
  });
  // The outcome reads notSaved although the mailing was stored, so for a new mailing the list and
  // the host have to show the save. Saving an edited mailing leaves saved.
  EXPECT_EQ(client_->currentMailing.headerOutcome, HeaderOutcome::notSaved);
  ASSERT_EQ(list()->count(), 1);
  EXPECT_EQ(rowId(list(), 0), "100");
  const CtlRun get = ctl({"get", "100"});
  ASSERT_EQ(get.code, 0) << get.err;
  // Each text includes its newline, so a line must end there: the Attachment entry matches only
  // when no name follows.
  for (const char* line :
       {"Active:       YES\n", "Topic:        Club news\n",
        "Min age:      18\n", "Max age:      99\n", "Sex:          any (2)\n",
        "Days active:  30\n", "Receipt:      NO\n", "Distribution: ALL\n",
        "From:         SYSOP\n", "Attachment:   \n",
        "Text:\nLine one\nLine two\n"})
    EXPECT_NE(get.out.find(line), std::string::npos) << line << get.out;
  // An attachment is kept under the mailing's identifier with the ending ATT, and a mailing
  // without one must not leave such a file.
  EXPECT_FALSE(
      std::filesystem::exists(host_.root() / "TORVSH" / "DATA" / "100.ATT"));
}

TEST_F(HeaderWindowTest, AttachmentMissingIsRefusedThenABareNameIsUploaded) {
  ASSERT_NE(startClient(), nullptr);
  // Closed at the end of the statement, so the bytes are on disk before the window looks for the
  // file.
  std::ofstream(host_.appDir() / "notes.txt", std::ios::binary)
      << "attached bytes";
  onNew([&](QWidget* h) {
    client_->currentMailing.text = "See the file";
    auto* file = child<QLineEdit>(h, "FileAttachment");
    file->setText((host_.dir().path() / "no-such-file.txt").c_str());
    child<QPushButton>(h, "Command3D1")->click();
    EXPECT_TRUE(h->isVisible());
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "The specified file attachment does not exist!"});
    // The missing file was noticed before anything was sent: the store is still empty.
    EXPECT_EQ(ctl({"list"}).code, 4);
    // A bare name is the one in the program's directory.
    file->setText(" notes.txt ");
    // The blanks around the name are dropped: the file is found and notes.txt is what gets stored.
    child<QPushButton>(h, "Command3D1")->click();
  });
  ASSERT_EQ(list()->count(), 1);
  EXPECT_EQ(client_->currentMailing.attachmentName, "notes.txt");
  std::ifstream att(host_.root() / "TORVSH" / "DATA" / "100.ATT",
                    std::ios::binary);
  // The empty braces make the end iterator, so the whole file is read and compared byte for byte.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(att), {}),
            "attached bytes");
  const CtlRun get = ctl({"get", "100"});
  EXPECT_NE(get.out.find("Active:       YES"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("Attachment:   notes.txt"), std::string::npos)
      << get.out;

  // Editing it again: the stored name is not looked for locally.
  std::filesystem::remove(host_.appDir() / "notes.txt");
  // The local copy is gone by now, so a save that looked for it again would be refused with the
  // missing-file box.
  onEdit([&](QWidget* h) {
    EXPECT_EQ(child<QLineEdit>(h, "FileAttachment")->text(), "notes.txt");
    EXPECT_TRUE(child(h, "bResend2")->isVisible());
    child<QLineEdit>(h, "Topic")->setText("Still attached");
    child<QPushButton>(h, "Command3D1")->click();
  });
  // The one error is the missing file from the first save; this save added none.
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_EQ(client_->currentMailing.headerOutcome, HeaderOutcome::saved);
  const CtlRun again = ctl({"get", "100"});
  EXPECT_NE(again.out.find("Topic:        Still attached"), std::string::npos);
  EXPECT_NE(again.out.find("Active:       YES"), std::string::npos);
  EXPECT_NE(again.out.find("Attachment:   notes.txt"), std::string::npos);

  // Clearing the field sends no attachment.
  onEdit([&](QWidget* h) {
    child<QLineEdit>(h, "FileAttachment")->clear();
    child<QPushButton>(h, "Command3D1")->click();
  });
  // A cleared field leaves a single blank as the name, not an empty string.
  EXPECT_EQ(client_->currentMailing.attachmentName, " ");
  const std::string after = ctl({"get", "100"}).out;
  const auto at = after.find("Attachment:");
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of "Attachment:", so this cuts out what stands between the label and the end
  // of its line. For a line with three blanks after the colon, those blanks remain and trimming
  // leaves an empty string.
  EXPECT_EQ(
      core::trimBlanks(after.substr(at + 11, after.find('\n', at) - at - 11)),
      "");
}

// A file over the host's upload limit is refused before anything is
// stored: the window stays open with what was typed, the box says what the
// host holds, and the stored mailing keeps its name, file and state.
TEST_F(HeaderWindowTest, AFileOverTheHostsLimitStoresNothingAndSaysSo) {
  const auto small = host_.dir().path() / "small.txt";
  const auto huge = host_.dir().path() / "huge.bin";
  std::ofstream(small, std::ios::binary) << "small!";
  // One byte over the limit, the smallest size that has to be refused.
  std::ofstream(huge, std::ios::binary)
      << std::string(ServeHost::kMaxUploadBytes + 1, 'h');
  // The part both refusals share; an edited mailing and a new one differ in what follows the
  // semicolon.
  const std::string over =
      "huge.bin is " + std::to_string(ServeHost::kMaxUploadBytes + 1) +
      " bytes, over the host's upload limit of " +
      std::to_string(ServeHost::kMaxUploadBytes) + " bytes; ";
  store({"--topic", "Prices", "--text", "See the file"});
  ASSERT_EQ(ctl({"attach", "100", small.string()}).code, 0);
  // The complete output is kept, so the later comparison notices a change in any field it prints,
  // not just the topic or the attachment.
  const std::string before = ctl({"get", "100"}).out;
  ASSERT_NE(startClient(), nullptr);

  onEdit([&](QWidget* h) {
    child<QLineEdit>(h, "Topic")->setText("Typed topic");
    child<QLineEdit>(h, "FileAttachment")->setText(huge.c_str());
    child<QPushButton>(h, "Command3D1")->click();
    EXPECT_TRUE(h->isVisible());
    EXPECT_EQ(errors(),
              std::vector<std::string>{over + "mailing 100 is unchanged"});
    EXPECT_EQ(child<QLineEdit>(h, "Topic")->text(), "Typed topic");
    // The field still holds the full path, so the operator can correct it.
    EXPECT_EQ(child<QLineEdit>(h, "FileAttachment")->text(), huge.c_str());
    child<QPushButton>(h, "bCancel2")->click();
  });
  EXPECT_EQ(ctl({"get", "100"}).out, before);
  std::ifstream att(host_.root() / "TORVSH" / "DATA" / "100.ATT",
                    std::ios::binary);
  // The earlier attachment must survive byte for byte; a refused upload may not empty or replace
  // it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(att), {}), "small!");

  onNew([&](QWidget* h) {
    client_->currentMailing.text = "Too big";
    child<QLineEdit>(h, "FileAttachment")->setText(huge.c_str());
    child<QPushButton>(h, "Command3D1")->click();
    EXPECT_TRUE(h->isVisible());
    // The box of the refused edit is still in the list, so the newest entry is the one to look at.
    EXPECT_EQ(errors().back(), over + "nothing is stored");
    child<QPushButton>(h, "bCancel2")->click();
  });
  // 101 is the identifier the refused mailing would have been given.
  EXPECT_EQ(ctl({"get", "101"}).code, 4);
  EXPECT_EQ(list()->count(), 1);
}

// A chosen file's name is stored in the 8.3 form torvs-ctl gives it.
TEST_F(HeaderWindowTest, ALongFileNameIsStoredAsTheSameShortNameAsTorvsCtl) {
  const auto file = host_.dir().path() / "catalogue.zip";
  std::ofstream(file, std::ios::binary) << "PK catalogue";
  ASSERT_NE(startClient(), nullptr);
  onNew([&](QWidget* h) {
    client_->currentMailing.text = "See the catalogue";
    child<QLineEdit>(h, "FileAttachment")->setText(file.c_str());
    child<QPushButton>(h, "Command3D1")->click();
  });
  EXPECT_TRUE(errors().empty());
  ASSERT_EQ(list()->count(), 1);
  const CtlRun get = ctl({"get", "100"});
  // The base name catalogue has nine letters, one too many for 8.3, so it is cut to six and ~1 is
  // added, which makes eight. The result is in capitals, and the directory is not stored.
  EXPECT_NE(get.out.find("Attachment:   CATALO~1.ZIP\n"), std::string::npos)
      << get.out;
  EXPECT_NE(get.out.find("Active:       YES"), std::string::npos) << get.out;
  std::ifstream att(host_.root() / "TORVSH" / "DATA" / "100.ATT",
                    std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(att), {}),
            "PK catalogue");
}

TEST_F(HeaderWindowTest,
       ResendGivesANewIdentifierAndARefusedOneKeepsTheMailing) {
  store({"--topic", "Again", "--text", "Read me"});
  ASSERT_NE(startClient(), nullptr);
  // No Cancel is needed: a resend that succeeds closes the window.
  onEdit([&](QWidget* h) { child<QPushButton>(h, "bResend2")->click(); });
  ASSERT_EQ(list()->count(), 1);
  EXPECT_EQ(rowId(list(), 0), "101");
  // The old identifier is gone, so a resend replaces the mailing and does not leave a second copy.
  EXPECT_EQ(ctl({"get", "100"}).code, 4);
  EXPECT_NE(ctl({"get", "101"}).out.find("Topic:        Again"),
            std::string::npos);

  // A resend whose save stops at its checks deletes nothing.
  onEdit([&](QWidget* h) {
    // The resend meets the same checks as an ordinary save. They have to come before the old
    // mailing is deleted, or a refusal would lose it.
    client_->currentMailing.text = " ";
    child<QPushButton>(h, "bResend")->click();
    EXPECT_EQ(errors(),
              std::vector<std::string>{"You cannot save a blank message!"});
    child<QLineEdit>(h, "FileAttachment")->setText("/no/such/file");
    // The text is made good again, so the missing attachment is the one thing left to stop the
    // second try.
    client_->currentMailing.text = "Read me";
    child<QPushButton>(h, "bResend2")->click();
    EXPECT_EQ(errors().size(), 2u);
    child<QPushButton>(h, "bCancel2")->click();
  });
  EXPECT_EQ(ctl({"get", "101"}).code, 0);
  ASSERT_EQ(list()->count(), 1);
  EXPECT_EQ(rowId(list(), 0), "101");
}

TEST_F(HeaderWindowTest, TheFileDialogFillsTheFieldAndReportsACancel) {
  ASSERT_NE(startClient(), nullptr);
  const auto file = host_.dir().path() / "letter.txt";
  std::ofstream(file) << "x";
  onNew([&](QWidget* h) {
    fileAnswer_ = QString::fromStdString(file.string());
    child<QPushButton>(h, "Command1")->click();
    EXPECT_EQ(child<QLineEdit>(h, "FileAttachment")->text().toStdString(),
              file.string());
    // With no value the hook answers the file dialog as Cancel, and the field must keep the path
    // chosen before.
    fileAnswer_.reset();
    child<QPushButton>(h, "Command1")->click();
    EXPECT_EQ(child<QLineEdit>(h, "FileAttachment")->text().toStdString(),
              file.string());
    // An existing directory is not accepted as a file.
    fileAnswer_ = QString::fromStdString(host_.dir().path().string());
    child<QPushButton>(h, "Command1")->click();
    child<QPushButton>(h, "bCancel2")->click();
  });
  std::vector<std::string> seen;
  for (const auto& b : boxes_) seen.push_back(b.text.toStdString());
  const std::string filter = "All files (*)|*|Rich Text Format (*.txt)|*.txt";
  // The hook records the file dialogs as well as the messages: three dialogs with the filter as
  // their text, no message after the first, and one after each of the other two.
  EXPECT_EQ(seen,
            (std::vector<std::string>{filter, filter, "Cancel was selected.",
                                      filter, "Invalid file name!"}));
  EXPECT_EQ(boxes_[0].title, "Open");
}

TEST_F(HeaderWindowTest, TheRealFileDialogOffersAllFilesFirst) {
  ASSERT_NE(startClient(), nullptr);
  QStringList filters;
  QString cancelNote;
  onNew([&](QWidget* h) {
    // Without the hook the kit opens its real windows, which the nested actions below find by
    // name.
    kit::setDialogHook(nullptr);
    whenModal("kitFileOpen", [&](QWidget* d) {
      filters = static_cast<QFileDialog*>(d)->nameFilters();
      // Armed before the dialog is rejected, because the message box comes up while the click on
      // Command1 is still running.
      whenModal("kitMessageBox", [&](QWidget* box) {
        cancelNote = static_cast<QMessageBox*>(box)->text();
        static_cast<QMessageBox*>(box)->accept();
      });
      static_cast<QDialog*>(d)->reject();
    });
    child<QPushButton>(h, "Command1")->click();
    child<QPushButton>(h, "bCancel2")->click();
  });
  // The filter string holds pairs of description and pattern, split at the bars; each pair becomes
  // one entry here, in the same order.
  EXPECT_EQ(filters,
            (QStringList{"All files (*)", "Rich Text Format (*.txt)"}));
  EXPECT_EQ(cancelNote, "Cancel was selected.");
}

TEST_F(HeaderWindowTest, HelpOpensAtContext1000) {
  ASSERT_NE(startClient(), nullptr);
  onNew([&](QWidget* h) {
    // The click returns with the viewer open, so the window can be cancelled next, and the viewer
    // outlives it.
    child<QPushButton>(h, "bHelp2")->click();
    child<QPushButton>(h, "bCancel2")->click();
  });
  QWidget* viewer = openHelpViewer();
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->property("context").toInt(), 1000);
  EXPECT_TRUE(std::filesystem::exists(host_.kitHome() / "TORVS101.HLP"));
  // The viewer is a top-level window that would stay visible, and openHelpViewer() in a later test
  // could find this one.
  viewer->close();
}

TEST_F(HeaderWindowTest, TheHelpKeyOpensTheProgramsHelpFileTorvshHlp) {
  ASSERT_NE(startClient(), nullptr);
  onNew([&](QWidget* h) {
    // The key goes to the native window, not to a widget, so the window must be active and a field
    // must have the focus for it to arrive.
    QApplication::setActiveWindow(h);
    ASSERT_TRUE(QTest::qWaitForWindowActive(h));
    child<QLineEdit>(h, "Topic")->setFocus();
    QTest::keyClick(h->windowHandle(), Qt::Key_F1);
    child<QPushButton>(h, "bCancel2")->click();
  });
  QWidget* viewer = openHelpViewer();
  ASSERT_NE(viewer, nullptr);
  // The key opens a different file from the Help button, which uses TORVS101.HLP.
  EXPECT_EQ(child<QTextBrowser>(viewer, "helpText")->source().fileName(),
            "torvsh.hlp");
  EXPECT_TRUE(std::filesystem::exists(host_.kitHome() / "torvsh.hlp"));
  viewer->close();
}

TEST_F(HeaderWindowTest, EscAsksBeforeThrowingChangesAway) {
  ASSERT_NE(startClient(), nullptr);
  std::vector<kit::DialogRequest> asked;
  bool yes = false;
  // Replaces the fixture's hook, so the requests land in asked and not in boxes_. A question gets
  // Yes only while the flag is set; other requests get no answer.
  kit::setDialogHook([&](const kit::DialogRequest& r) {
    asked.push_back(r);
    return r.kind == kit::DialogRequest::Kind::question && yes
               ? std::optional<QString>("Yes")
               : std::optional<QString>();
  });
  bool stayed = false;
  onNew([&](QWidget* h) {
    child<QLineEdit>(h, "Topic")->setText("Changed");
    QTest::keyClick(h, Qt::Key_Escape);  // answered No
    stayed = h->isVisible();
    yes = true;
    QTest::keyClick(h, Qt::Key_Escape);
    // Should the second Esc not close the window, this does, so that the test goes on to its
    // checks.
    if (h->isVisible()) static_cast<QDialog*>(h)->reject();
  });
  EXPECT_TRUE(stayed);
  // Two presses of Esc, one question each: answering No did not silence the next.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].kind, kit::DialogRequest::Kind::question);
  EXPECT_EQ(asked[0].title, "Message Header");
  EXPECT_EQ(asked[0].text, "Throw away the changes to this mailing?");
  EXPECT_EQ(client_->currentMailing.headerOutcome, HeaderOutcome::notSaved);
  EXPECT_EQ(ctl({"list"}).code, 4);  // nothing stored
  // Unchanged, Esc closes at once.
  asked.clear();
  yes = false;
  onNew([&](QWidget* h) { QTest::keyClick(h, Qt::Key_Escape); });
  // With nothing changed there is nothing to lose, so no question may appear.
  EXPECT_TRUE(asked.empty());
}

TEST_F(HeaderWindowTest, AStoredSexOutsideTheListIsKeptWhenNotChanged) {
  ASSERT_NE(startClient(), nullptr);
  // Sent over the client's own connection, since the window's list has no entry for the value 7.
  core::AddFields a;
  a.from = "SYSOP";
  a.topic = "Odd sex";
  a.sex = 7;
  a.text = "Body";
  char reply[4] = {};
  ASSERT_EQ(client_->kit.sendWithData(core::addCommand(std::nullopt),
                                      *core::addFieldList(a), reply, 4),
            4);
  // Clears the current mailing before the list is read, so nothing left in it can pass for the
  // stored value.
  client_->currentMailing = {};
  // The mailing was added behind the list window's back, so its rows must be read again.
  list_->refreshList();
  ASSERT_EQ(list()->count(), 1);
  onEdit([&](QWidget* h) {
    // Index -1 is a combo box with nothing selected. The save must then keep the 7 and not store
    // the index.
    EXPECT_EQ(child<QComboBox>(h, "Sex")->currentIndex(), -1);
    child<QPushButton>(h, "Command3D1")->click();
  });
  ASSERT_EQ(client_->currentMailing.headerOutcome, HeaderOutcome::saved);
  // Filled from the host's reply into a separate object, so the check does not depend on what the
  // window left in currentMailing.
  core::CurrentMailing stored;
  core::fillFromDetail(
      stored, client_->kit.sendCommand(core::kGetCommand +
                                       rowId(list(), 0).toStdString()));
  EXPECT_EQ(stored.topic, "Odd sex");
  EXPECT_EQ(stored.sex, 7);
  // A choice made is what is stored.
  onEdit([&](QWidget* h) {
    // The index chosen is the value stored: entry 1 gives sex 1 below.
    child<QComboBox>(h, "Sex")->setCurrentIndex(1);
    child<QPushButton>(h, "Command3D1")->click();
  });
  core::fillFromDetail(
      stored, client_->kit.sendCommand(core::kGetCommand +
                                       rowId(list(), 0).toStdString()));
  EXPECT_EQ(stored.sex, 1);
}

TEST_F(HeaderWindowTest, ATooLargeMailingIsRefusedInOneSentence) {
  ASSERT_NE(startClient(), nullptr);
  onNew([&](QWidget* h) {
    // The text alone takes up the whole data block, so together with the other fields the mailing
    // is over the limit.
    client_->currentMailing.text = std::string(wire::kMaxDataBlock, 'x');
    child<QPushButton>(h, "Command3D1")->click();
    EXPECT_TRUE(h->isVisible());
    child<QPushButton>(h, "bCancel2")->click();
  });
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "The mailing is larger than " +
                          std::to_string(wire::kMaxDataBlock) + " bytes!"});
  EXPECT_EQ(ctl({"list"}).code, 4);
}

TEST_F(HeaderWindowTest, AccessKeysOfTheHiddenButtons) {
  ASSERT_NE(startClient(), nullptr);
  bool edited = false, closed = false;
  onNew([&](QWidget* h) {
    // Access keys are handled by the active window, so every press activates it first and goes to
    // the native window instead of a button.
    auto press = [h](Qt::Key key) {
      QApplication::setActiveWindow(h);
      ASSERT_TRUE(QTest::qWaitForWindowActive(h));
      QTest::keyClick(h->windowHandle(), key, Qt::AltModifier);
    };
    press(Qt::Key_O);  // save: the new mailing has no text yet
    // The effect of the key may come later than the key press, so the test waits for the box, for
    // at most 60 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return errors().size() == 1; }, 60'000));
    // Armed before Alt+E, which opens the text editor as a further modal window on top of this
    // one.
    whenModal("formEditMsg", [&](QWidget* t) {
      edited = true;
      static_cast<QDialog*>(t)->reject();
    });
    press(Qt::Key_E);
    EXPECT_TRUE(QTest::qWaitFor([&] { return edited; }, 60'000));
    press(Qt::Key_C);
    closed = QTest::qWaitFor([h] { return !h->isVisible(); }, 60'000);
    // If Alt+C did nothing, the window is closed here; the test then fails on closed instead of
    // hanging in the window's event loop.
    if (!closed) static_cast<QDialog*>(h)->reject();
  });
  EXPECT_EQ(errors(),
            std::vector<std::string>{"You cannot save a blank message!"});
  EXPECT_TRUE(edited);
  EXPECT_TRUE(closed);
  EXPECT_EQ(client_->currentMailing.headerOutcome, HeaderOutcome::notSaved);
}

TEST_F(HeaderWindowTest, AltHOpensTheHelp) {
  ASSERT_NE(startClient(), nullptr);
  bool helped = false;
  onNew([&](QWidget* h) {
    QApplication::setActiveWindow(h);
    ASSERT_TRUE(QTest::qWaitForWindowActive(h));
    QTest::keyClick(h->windowHandle(), Qt::Key_H, Qt::AltModifier);
    // Looks for the viewer until it is visible or a minute has passed. The result is kept and
    // checked only after Cancel, so the window is closed either way.
    helped =
        QTest::qWaitFor([] { return openHelpViewer() != nullptr; }, 60'000);
    child<QPushButton>(h, "bCancel2")->click();
  });
  // Ends the test here when there is no viewer, as the next lines would use a null pointer.
  ASSERT_TRUE(helped);
  EXPECT_EQ(openHelpViewer()->property("context").toInt(), 1000);
  openHelpViewer()->close();
}

}  // namespace
}  // namespace apptest
