// The header window's questions before a save (numbers that are not
// numbers, ages that admit nobody, texts that will be cut, an empty topic, a
// mailing nobody fits) and the audience told after it, against a real host
// whose one account is SYSOP (male, 40, class SYSOP).
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "gui_fixture.h"

namespace apptest {
namespace {

class SaveChecksTest : public GuiTest {
 protected:
  // Opens the header window for a new mailing, runs `act` in it.
  void onNew(std::function<void(QWidget*)> act) {
    // The handler must be in place before the click, which returns only after the modal window has
    // closed. So `act` has to close the window itself, by a save or by Cancel.
    whenModal("formHeader", std::move(act));
    child<QPushButton>(list_.get(), "Command3D1")->click();
  }
  static void set(QWidget* h, const char* box, const QString& text) {
    child<QLineEdit>(h, box)->setText(text);
  }
};

// Every warning ends in the same question, so the tests spell out only the part that differs.
std::string question(const std::string& warning) {
  return warning + "\n\nSave it anyway?";
}

TEST_F(SaveChecksTest, EachWarningIsAQuestionAndNoSendsNothing) {
  // 84 letters exceed the limit of 50, and the question quotes only the first 40 of those kept,
  // followed by dots. The class case has 16 letters and loses just its last; the 15 that remain
  // are quoted in full.
  const QString longTopic(84, 'T');
  struct Case {
    const char* what;
    std::function<void(QWidget*)> change;
    std::string asked;
  };
  // The first No ends the save, so each case sees a single question even where another would
  // follow. Ages 90 to 80, for example, also fit nobody, but that is not asked any more.
  const Case cases[] = {
      {"maximum age in letters", [](QWidget* h) { set(h, "MaxAge", "abc"); },
       "The maximum age \"abc\" is not a number: it is stored as 0."},
      {"days with a letter first",
       [](QWidget* h) { set(h, "DaysActive", "x9"); },
       "The number of days active \"x9\" is not a number: it is stored as 0."},
      {"minimum age out of range",
       [](QWidget* h) { set(h, "MinAge", "99999"); },
       "The minimum age \"99999\" is out of range: it is stored as 32767."},
      {"minimum above maximum",
       [](QWidget* h) {
         set(h, "MinAge", "90");
         set(h, "MaxAge", "80");
       },
       "The minimum age 90 is above the maximum 80: it admits nobody."},
      {"minimum with maximum 0",
       [](QWidget* h) {
         set(h, "MinAge", "21");
         set(h, "MaxAge", "0");
       },
       "A minimum age of 21 with a maximum of 0 admits nobody."},
      {"topic that will be cut",
       [&](QWidget* h) { set(h, "Topic", longTopic); },
       "The topic will be cut to 50 characters (kept: \"" +
           std::string(40, 'T') + "...\")."},
      {"class that will be cut",
       [](QWidget* h) { set(h, "Class", "ABCDEFGHIJKLMNOP"); },
       "The class will be cut to 15 characters (kept: \"ABCDEFGHIJKLMNO\")."},
      {"empty topic", [](QWidget* h) { set(h, "Topic", "  "); },
       "The topic is empty."},
      {"nobody fits", [](QWidget* h) { set(h, "Class", "GOLD"); },
       "Nobody fits this mailing."},
  };
  ASSERT_NE(startClient(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one client, so the boxes of the case before are dropped and the answers
    // start again from the first.
    boxes_.clear();
    answers_ = {false};
    nextAnswer_ = 0;
    bool stayed = false;
    onNew([&](QWidget* h) {
      set(h, "Topic", "A topic");
      // The text goes straight into the current mailing without opening the text window. It is set
      // here, with the header window already open, because New resets that mailing first.
      client_->currentMailing.text = "Body";
      // The change comes after the valid topic so that a case can replace it, as the empty topic
      // does.
      c.change(h);
      child<QPushButton>(h, "Command3D1")->click();
      // This is read before Cancel closes the window. It also stays false if the window never
      // opened.
      stayed = h->isVisible();
      child<QPushButton>(h, "bCancel2")->click();
    });
    EXPECT_TRUE(stayed);
    EXPECT_EQ(questions(), std::vector<std::string>{question(c.asked)});
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(ctl({"list"}).code, 4);  // nothing stored
  }
}

TEST_F(SaveChecksTest, YesToEachStoresWhatTheWindowHoldsAsBefore) {
  ASSERT_NE(startClient(), nullptr);
  const std::string topic(84, 'T');
  onNew([&](QWidget* h) {
    set(h, "MinAge", "90");
    set(h, "MaxAge", "abc");
    set(h, "DaysActive", "x9");
    set(h, "Topic", QString::fromStdString(topic));
    client_->currentMailing.text = "Body";
    child<QPushButton>(h, "Command3D1")->click();
  });
  // The questions come in a fixed order: single numbers, the two ages together, texts to be cut,
  // then the audience. The ages are compared as they will be stored: "abc" has become 0, so 90 is
  // reported against a maximum of 0.
  EXPECT_EQ(questions(),
            (std::vector<std::string>{
                question("The maximum age \"abc\" is not a number: it is "
                         "stored as 0."),
                question("The number of days active \"x9\" is not a number: "
                         "it is stored as 0."),
                question("A minimum age of 90 with a maximum of 0 admits "
                         "nobody."),
                question("The topic will be cut to 50 characters (kept: \"" +
                         std::string(40, 'T') + "...\")."),
                question("Nobody fits this mailing."),
            }));
  EXPECT_EQ(client_->currentMailing.headerOutcome,
            core::HeaderOutcome::notSaved);  // saved, and set back by New
  const CtlRun get = ctl({"get", "100"});
  ASSERT_EQ(get.code, 0) << get.err;
  // The stored values must match what the questions announced: both bad numbers as 0 and 50 of the
  // 84 letters of the topic.
  for (const std::string& line : std::vector<std::string>{
           "Min age:      90\n", "Max age:      0\n", "Days active:  0\n",
           "Topic:        " + topic.substr(0, 50) + "\n"})
    EXPECT_NE(get.out.find(line), std::string::npos) << line << get.out;
  EXPECT_EQ(notes(), std::vector<std::string>{
                         "mailing 100: nobody will get it (0 users fit it, 0 "
                         "already past it)"});
}

TEST_F(SaveChecksTest, ACleanSaveAsksNothingAndTellsWhoWillGetIt) {
  ASSERT_NE(startClient(), nullptr);
  onNew([&](QWidget* h) {
    set(h, "Topic", "For everybody");
    client_->currentMailing.text = "Body";
    // bOk must save just as Command3D1 does in the tests above.
    child<QPushButton>(h, "bOk")->click();
  });
  EXPECT_TRUE(questions().empty());
  EXPECT_TRUE(errors().empty());
  // The host has one account and this mailing sets no limits, so exactly one user is counted.
  EXPECT_EQ(notes(), std::vector<std::string>{
                         "mailing 100: 1 user will get it at their next "
                         "logon"});
  ASSERT_EQ(child<QListWidget>(list_.get(), "List")->count(), 1);
}

TEST_F(SaveChecksTest, AResendThatIsAnsweredNoKeepsTheStoredMailing) {
  // The stored mailing has no topic, so sending it again raises the question about an empty one.
  store({"--text", "No topic here"});
  ASSERT_NE(startClient(), nullptr);
  answers_ = {false};
  whenModal("formHeader", [&](QWidget* h) {
    child<QPushButton>(h, "bResend2")->click();
    EXPECT_TRUE(h->isVisible());
    child<QPushButton>(h, "bCancel2")->click();
  });
  child<QPushButton>(list_.get(), "Command3D2")->click();
  EXPECT_EQ(questions(),
            std::vector<std::string>{question("The topic is empty.")});
  // Mailing 100 can still be fetched, so the No came before anything was changed on the host. No
  // audience is told either, as that follows only a completed save.
  EXPECT_EQ(ctl({"get", "100"}).code, 0);
  EXPECT_TRUE(notes().empty());
}

}  // namespace
}  // namespace apptest
