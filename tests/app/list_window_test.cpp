// The list window against a real host: start-up, the rows and their
// pictures, Delete, Edit and New, the errors, the notice that ends the
// program and a refused connection.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include "client/app/look.h"
#include "gui_fixture.h"

namespace apptest {
namespace {

using core::HeaderOutcome;

// QPixmap offers no comparison of its contents, so both pictures are turned into images and
// compared pixel by pixel.
bool crossed(QListWidgetItem* item) {
  return item->data(Qt::DecorationRole).value<QPixmap>().toImage() ==
         app::pagePicture(true).toImage();
}
bool plain(QListWidgetItem* item) {
  return item->data(Qt::DecorationRole).value<QPixmap>().toImage() ==
         app::pagePicture(false).toImage();
}
// A row is one string with tabs between its columns. The tests below read the expiry at index 1,
// class, key and topic at 2 to 4 and the identifier at 5. They use value(), which gives an empty
// string for a missing column, so a short row fails a comparison instead of stopping the run.
QStringList fields(QListWidgetItem* item) { return item->text().split('\t'); }

class ListWindowTest : public GuiTest {};

TEST_F(ListWindowTest,
       NewestFirstWithTheHeldOneCrossedAndBlanksInEmptyColumns) {
  // An empty store numbers its mailings from 100, and the identifiers used below depend on that.
  ASSERT_EQ(store({"--class", "GOLD", "--key", "VIP", "--topic", "Welcome",
                   "--days", "0", "--text", "one"}),
            "100");
  ASSERT_EQ(store({"--text", "two"}), "101");
  ASSERT_EQ(store({"--text", "three"}), "102");
  // Of the three mailings, truedel takes 101 out altogether while del only marks 102 as held. Two
  // rows remain, 102 above 100.
  ASSERT_EQ(ctl({"truedel", "101"}).code, 0);
  ASSERT_EQ(ctl({"del", "102"}).out, "held\n");

  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), "Pelmora");
  auto* list = child<QListWidget>(w, "List");
  // This has to be an ASSERT: item() returns null past the last row and the checks below
  // dereference it.
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(fields(list->item(0)).value(5), "102");
  EXPECT_TRUE(crossed(list->item(0)));
  EXPECT_EQ(fields(list->item(1)).value(5), "100");
  EXPECT_TRUE(plain(list->item(1)));
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_TRUE(list->item(0)->isSelected());
  // 102 has no class, key or topic: one blank in each column.
  EXPECT_EQ(fields(list->item(0)).mid(2, 3), QStringList({" ", " ", " "}));
  EXPECT_EQ(fields(list->item(1)).mid(2, 3),
            QStringList({"GOLD", "VIP", "Welcome"}));
  // Mailing 100 was stored with 0 days, which the list shows as a word and not as a date.
  EXPECT_EQ(fields(list->item(1)).value(1), "NEVER");
}

TEST_F(ListWindowTest, DeleteTogglesOnlyThePictureAndTheStoredFlag) {
  store({"--topic", "Live one", "--text", "x"});
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  auto* list = child<QListWidget>(w, "List");
  ASSERT_EQ(list->count(), 1);
  const QString row = list->item(0)->text();
  ASSERT_TRUE(plain(list->item(0)));

  // The visible button and its access-key twin must do the same work, so one sets the hold and the
  // other lifts it again.
  child<QPushButton>(w, "Command3D3")->click();
  EXPECT_TRUE(crossed(list->item(0)));
  EXPECT_EQ(list->item(0)->text(), row);
  // The flag is read back through the control tool, so the check covers what the host stored and
  // not just what the window shows.
  EXPECT_NE(ctl({"get", "100"}).out.find("Active:       NO"),
            std::string::npos);

  child<QPushButton>(w, "bDelete")->click();
  EXPECT_TRUE(plain(list->item(0)));
  EXPECT_EQ(list->count(), 1);
  EXPECT_NE(ctl({"get", "100"}).out.find("Active:       YES"),
            std::string::npos);
  EXPECT_TRUE(errors().empty());
}

TEST_F(ListWindowTest, DeleteAndEnterOnTheListActLikeTheirButtons) {
  store({"--topic", "Live one", "--text", "x"});
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  auto* list = child<QListWidget>(w, "List");
  ASSERT_EQ(list->count(), 1);
  QTest::keyClick(list, Qt::Key_Delete);
  EXPECT_TRUE(crossed(list->item(0)));
  EXPECT_NE(ctl({"get", "100"}).out.find("Active:       NO"),
            std::string::npos);
  // The main Enter key arrives as Key_Return, the one on the number pad as Key_Enter with the
  // keypad modifier. Each must open the header window.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    QString topic;
    // The handler is set up before the key press because the press returns only once the modal
    // window has closed, so the handler must also close it. If no window opens, topic stays empty
    // and the check below fails.
    whenModal("formHeader", [&](QWidget* h) {
      topic = child<QLineEdit>(h, "Topic")->text();
      child<QPushButton>(h, "bCancel2")->click();
    });
    QTest::keyClick(list, key,
                    key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    EXPECT_EQ(topic, "Live one") << key;
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(ListWindowTest, TheIdColumnHasAHeadingAndALongTopicStopsShortOfIt) {
  // Fifty wide letters make a topic that needs far more room than its column has.
  store({"--topic", std::string(50, 'W'), "--text", "x"});
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  auto* list = child<QListWidget>(w, "List");
  auto* header = child<QLabel>(w, "Label1");
  auto* id = child<QLabel>(w, "LabelId", false);
  ASSERT_NE(id, nullptr) << "no heading over the identifier";
  EXPECT_EQ(id->text(), "ID");
  EXPECT_TRUE(id->isVisible());
  // The label may be wider than its words, so the end of the heading is measured from the text
  // itself.
  EXPECT_GE(id->x(), header->x() + header->fontMetrics().horizontalAdvance(
                                       header->text()));
  EXPECT_LE(id->geometry().right(), w->width());
  ASSERT_EQ(list->count(), 1);
  // Start-up selects the first row, and a highlight would hide the background colour that the
  // pixel checks compare against. Both the selection and the current row are cleared before the
  // picture is taken.
  list->clearSelection();
  list->setCurrentRow(-1, QItemSelectionModel::Clear);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  const QImage image = list->viewport()->grab().toImage();
  const QRect row = list->visualItemRect(list->item(0));
  // The heading's x counts from the window's edge and the picture's from the list's, so the list's
  // offset inside the window is subtracted.
  const int idX = id->x() - list->mapTo(w, QPoint(0, 0)).x();
  const QColor base = list->palette().color(QPalette::Base);
  // Before the identifier's column a gap of background; the topic has been
  // shortened to end before it, and the identifier is drawn in its column.
  bool idDrawn = false;
  for (int y = row.top(); y <= row.bottom(); ++y) {
    // All six pixels left of the column must be background on every line of the row. One stray
    // pixel of the topic fails the test.
    for (int x = idX - 6; x < idX; ++x)
      ASSERT_EQ(image.pixelColor(x, y), base) << x << "," << y;
    // Letters leave gaps, so a single pixel that differs from the background within the first 20
    // is enough.
    for (int x = idX; x < idX + 20; ++x)
      idDrawn = idDrawn || image.pixelColor(x, y) != base;
  }
  EXPECT_TRUE(idDrawn);
}

TEST_F(ListWindowTest, NothingSelectedIsAnErrorAndSendsNothing) {
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  auto* list = child<QListWidget>(w, "List");
  EXPECT_EQ(list->count(), 0);  // the host refuses the list of an empty store
  // No handler for a header window is set up here: Edit must stop at its error before opening one.
  child<QPushButton>(w, "Command3D2")->click();
  child<QPushButton>(w, "bDelete")->click();
  EXPECT_EQ(errors(),
            (std::vector<std::string>{"You must select an item to edit!",
                                      "You must select an item to delete!"}));
  EXPECT_EQ(ctl({"list"}).code, 4);  // still nothing stored
}

TEST_F(ListWindowTest, EditThenCancelDoesNotReloadEditThenSaveDoes) {
  store({"--topic", "First", "--text", "Body"});
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  auto* list = child<QListWidget>(w, "List");

  // Another operator stores a mailing while the header window is open.
  whenModal("formHeader", [&](QWidget* header) {
    EXPECT_EQ(child<QLineEdit>(header, "Topic")->text(), "First");
    // Storing from inside the handler makes the list out of date while the window is open. The row
    // count then tells whether the list was fetched again: 1 means it was not, 2 means it was.
    store({"--topic", "Second", "--text", "Other"});
    child<QPushButton>(header, "bCancel2")->click();
  });
  child<QPushButton>(w, "Command3D2")->click();
  EXPECT_EQ(client_->currentMailing.headerOutcome, HeaderOutcome::notSaved);
  EXPECT_EQ(list->count(), 1);

  whenModal("formHeader", [&](QWidget* header) {
    child<QLineEdit>(header, "Topic")->setText("First, changed");
    child<QPushButton>(header, "Command3D1")->click();
  });
  // The list still holds only mailing 100, so row 0 is the one to edit. After the reload it moves
  // down to row 1, because 101 is newer.
  list->item(0)->setSelected(true);
  list->setCurrentRow(0);
  child<QPushButton>(w, "bEdit")->click();
  EXPECT_EQ(client_->currentMailing.headerOutcome, HeaderOutcome::saved);
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(fields(list->item(0)).value(5), "101");
  EXPECT_EQ(fields(list->item(1)).value(4), "First, changed");
  EXPECT_TRUE(errors().empty());
}

TEST_F(ListWindowTest, AltNOpensTheHeaderForANewMailing) {
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  // Qt matches a window's shortcut only while that window is active, so the test waits for this
  // before it sends the key.
  QApplication::setActiveWindow(w);
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  bool opened = false;
  whenModal("formHeader", [&](QWidget* header) {
    opened = true;
    // A new mailing is known by the identifier "-1" together with a cleared isExisting. Both must
    // already be set when the header window opens.
    EXPECT_EQ(client_->currentMailing.idText, "-1");
    EXPECT_FALSE(client_->currentMailing.isExisting);
    child<QPushButton>(header, "bCancel")->click();
  });
  EXPECT_EQ(child<QPushButton>(w, "bNew")->shortcut(),
            QKeySequence(Qt::ALT | Qt::Key_N));
  QTest::keyClick(w->windowHandle(), Qt::Key_N, Qt::AltModifier);
  // A button's access key presses it as a click shown on screen, which
  // ends a moment later.
  EXPECT_TRUE(QTest::qWaitFor([&] { return opened; }, 60'000));
  EXPECT_EQ(child<QListWidget>(w, "List")->count(), 0);
}

TEST_F(ListWindowTest, LayoutInTwipsOnAGreyWindow) {
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->size(), QSize(app::tw(9405), app::tw(3450)));
  EXPECT_EQ(w->palette().color(QPalette::Window), QColor(192, 192, 192));
  // The positions are in twips, relative to each widget's parent. The list leaves a border of 15
  // on each side of its panel: 15 + 9210 + 15 = 9240 across and 15 + 2610 + 15 = 2640 down. The
  // visible buttons are 1170 wide with gaps of 75, so each starts 1245 after the last: 2250, 3495,
  // 4740, 5985.
  const std::pair<const char*, QRect> at[] = {
      {"Label1", app::twRect(75, 75, 7215, 240)},
      {"Panel3D1", app::twRect(75, 300, 9240, 2640)},
      {"List", app::twRect(15, 15, 9210, 2610)},
      {"Command3D1", app::twRect(2250, 3000, 1170, 390)},
      {"Command3D2", app::twRect(3495, 3000, 1170, 390)},
      {"Command3D3", app::twRect(4740, 3000, 1170, 390)},
      {"Command3D4", app::twRect(5985, 3000, 1170, 390)},
      {"bNew", app::twRect(1680, 3780, 1155, 375)},
      {"bClose", app::twRect(1680, 5220, 1155, 375)},
  };
  for (const auto& [name, rect] : at)
    EXPECT_EQ(child(w, name)->geometry(), rect) << name;
  // The access-key buttons lie below the client area and take no focus.
  for (const char* name : {"bNew", "bEdit", "bDelete", "bClose"}) {
    auto* b = child<QPushButton>(w, name);
    // For example, bNew starts at 3780 twips while the window is 3450 high.
    EXPECT_GE(b->y(), w->height()) << name;
    EXPECT_EQ(b->focusPolicy(), Qt::NoFocus) << name;
  }
  EXPECT_EQ(child<QLabel>(w, "Label1")->text(),
            "     Date        Expires     Class               Key        "
            "         Topic");
  EXPECT_FALSE(child(w, "bmpActive")->isVisible());
  EXPECT_FALSE(child(w, "CallBack1")->isVisible());
}

TEST_F(ListWindowTest, SessionShutdownClosesTheProgramAndKeepsThePlacement) {
  store({"--text", "x"});
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  w->move(40, 30);
  // It starts as true so that the check below also fails if no box is ever shown.
  bool endedBeforeTheBox = true;
  onBox_ = [&](const kit::DialogRequest&) { endedBeforeTheBox = ended_; };
  ASSERT_TRUE(host_.stop());  // the host tells its sessions it shuts down
  // The host's notice is handled by the event loop, so the test has to keep that running until the
  // program has ended.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ended_; }, 60'000));
  EXPECT_FALSE(w->isVisible());
  // The operator is told, while the window is still there.
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text.toStdString(),
            "The host ended the session (\"Session shutdown\"): it is "
            "shutting down. TORVS101 closes now.");
  EXPECT_FALSE(endedBeforeTheBox);
  QSettings placements((host_.kitHome() / "placements.ini").c_str(),
                       QSettings::IniFormat);
  // The keys are the window's name and the value, the same ones the next test writes.
  EXPECT_EQ(placements.value("formListMsgs/x").toInt(), 40);
  EXPECT_EQ(placements.value("formListMsgs/y").toInt(), 30);
  EXPECT_EQ(placements.value("formListMsgs/width").toInt(), w->width());
}

TEST_F(ListWindowTest, TheStoredPlacementIsRestoredAtStartUp) {
  QSettings placements((host_.kitHome() / "placements.ini").c_str(),
                       QSettings::IniFormat);
  // The width and height are absurd on purpose: if either were applied, the size check below would
  // show it.
  for (auto [key, value] : {std::pair{"x", 61}, std::pair{"y", 47},
                            std::pair{"width", 9999}, std::pair{"height", 1}})
    placements.setValue(QString("formListMsgs/") + key, value);
  // QSettings may hold back its writes, so they are forced into the file before the client starts
  // and reads it.
  placements.sync();
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->pos(), QPoint(61, 47));
  // The window's own size is fixed; a stored one does not change it.
  EXPECT_EQ(w->size(), QSize(app::tw(9405), app::tw(3450)));
}

// The offscreen platform gives windows a frame of a few pixels, as a window
// manager does: a window must reopen with its frame, not its client area,
// where it was, however often it is closed and opened.
TEST_F(ListWindowTest, PlacementsReopenWhereTheyWereWithoutDrifting) {
  app::ListWindow* w = startClient();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  // pos() counts the frame and geometry() does not. Without a frame the two agree, and mixing them
  // up could not be noticed.
  ASSERT_NE(w->geometry().topLeft(), w->pos()) << "no window frame";
  w->move(100, 80);
  const QRect client = w->geometry();
  // Saving one corner and restoring it as the other would shift the window by the frame's size on
  // every start, so repeated runs make the error add up.
  for (int run = 0; run < 3; ++run) {
    list_->close();
    w = startClient();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->pos(), QPoint(100, 80)) << "run " << run;
    EXPECT_EQ(w->geometry(), client) << "run " << run;
  }
  for (int run = 0; run < 3; ++run) {
    whenModal("formHeader", [&](QWidget* h) {
      // Only the first run moves the window. The later ones must find it where the run before
      // closed it.
      if (run == 0) h->move(120, 90);
      EXPECT_EQ(h->pos(), QPoint(120, 90)) << "run " << run;
      child<QPushButton>(h, "bCancel2")->click();
    });
    child<QPushButton>(w, "Command3D1")->click();
  }
}

TEST_F(ListWindowTest, ARefusedConnectionLeavesNoWindow) {
  EXPECT_EQ(startClient(Password::wrongFile), nullptr);
  // A null result alone would not show that a window was left open, so every top-level widget is
  // checked.
  for (QWidget* top : QApplication::topLevelWidgets())
    EXPECT_FALSE(top->isVisible()) << top->objectName().toStdString();
  EXPECT_FALSE(ended_);
  ASSERT_EQ(errors().size(), 1u);
  // rfind with position 0 can match only at the start, so this tests the beginning of the message
  // and leaves the reason after it open.
  EXPECT_EQ(errors()[0].rfind("TORVS101 cannot start: login refused", 0), 0u)
      << errors()[0];
  // The kit's application directory exists: registration came first.
  EXPECT_TRUE(std::filesystem::is_directory(host_.appDir()));
}

TEST_F(ListWindowTest, TheLoginDialogIsOfferedAgainAfterARefusal) {
  // Each login dialog takes the next entry: the first is refused, the second accepted, which makes
  // two boxes.
  passwords_ = {QString("not-it"), QString("operator-pw")};
  app::ListWindow* w = startClient(Password::dialog);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  ASSERT_EQ(boxes_.size(), 2u);
  const QString where = QString("127.0.0.1:%1").arg(host_.port());
  EXPECT_EQ(boxes_[0].text, "SYSOP");
  EXPECT_EQ(boxes_[0].detail, where);
  // The second dialog repeats the address and adds why the first attempt failed.
  EXPECT_TRUE(boxes_[1].detail.startsWith(where + ": login refused"))
      << boxes_[1].detail.toStdString();
}

TEST_F(ListWindowTest, CancelInTheLoginDialogEndsWithoutAWindow) {
  // An entry without a value stands for Cancel. One box in all means the dialog is not offered
  // again.
  passwords_ = {std::nullopt};
  EXPECT_EQ(startClient(Password::dialog), nullptr);
  for (QWidget* top : QApplication::topLevelWidgets())
    EXPECT_FALSE(top->isVisible()) << top->objectName().toStdString();
  EXPECT_EQ(boxes_.size(), 1u);
}

TEST_F(ListWindowTest, NoHomeDirectoryEndsAtOnce) {
  ::unsetenv("TORVS_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // The value is copied before the variable is removed, since the pointer from getenv may not
  // outlast that.
  const std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::unsetenv("HOME");
  EXPECT_EQ(startClient(), nullptr);
  // The environment belongs to the whole process, so HOME is put back before the later tests run.
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "TORVS101 cannot start: no home directory: set "
                          "TORVS_HOME or HOME"});
}

}  // namespace
}  // namespace apptest
