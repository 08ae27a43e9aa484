// What the operator is told when the host is not there: every start-up
// failure in a box and on one line of standard error, a request that fails
// with the host gone (the window keeps what was typed, and the next request
// connects again once the host is back), and the TLS certificate checks.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <sstream>

#include "client/app/look.h"
#include "gui_fixture.h"

namespace apptest {
namespace {

// These tests drive a client against a host that is stopped, killed and restarted under it, and
// compare what the operator sees with what the host holds. The fixture's dialog hook records boxes
// in boxes_, errors() filters the error texts out of them, and ctl() asks the host from outside
// the client. A test that works inside the header window arms whenModal before the click that
// opens it, because that click returns only after the window closes. First come failed starts,
// then hosts lost in mid-session, then the certificate record in the kit directory.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream out;
  // A file that cannot be opened gives an empty string, since no characters are copied.
  out << in.rdbuf();
  return out.str();
}

// Tells whether a row shows the picture pagePicture(true) gives. Pixmaps have no equality of their
// own, so both are compared as images. The item must not be null.
bool crossed(QListWidgetItem* item) {
  return item->data(Qt::DecorationRole).value<QPixmap>().toImage() ==
         app::pagePicture(true).toImage();
}

// Both overloads expect the start to fail and end the capture before returning, so a test can run
// them again and again. What was boxed stays in boxes_ and must be cleared between runs.
class StartUpTest : public GuiTest {
 protected:
  // Starts the client with standard error captured; its lines.
  std::string startCapturing(Password how) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(startClient(how), nullptr);
    return ::testing::internal::GetCapturedStderr();
  }
  // The same with the password file, after `arrange` changed the options.
  std::string startCapturing(const std::function<void(app::Client&)>& arrange) {
    client_ = std::make_unique<app::Client>();
    // Set before arrange runs, so a case starts from a working password file and changes just the
    // one thing it tests.
    client_->options.passwordFile = host_.passwordFile();
    arrange(*client_);
    list_ = std::make_unique<app::ListWindow>(*client_);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(list_->startUp());
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(StartUpTest, EveryFailureIsShownInABoxAndOnOneLineOfStandardError) {
  // A path where no file is made, so the password file cannot be read.
  const std::string none = (host_.dir().path() / "none").string();
  struct Case {
    const char* what;
    std::function<void(app::Client&)> arrange;
    std::string cause;
  };
  // The order matters: the last case stops the host and nothing starts it again, so a case added
  // after it would fail on the connection instead of on its own cause.
  const Case cases[] = {
      {"wrong password in TORVS_PASSWORD",
       [](app::Client& c) {
         // Without the file, the password set in the environment is the one the start has to use.
         // The loop unsets it after the start so it cannot reach the next case.
         c.options.passwordFile.reset();
         ::setenv("TORVS_PASSWORD", "not-it", 1);
       },
       "login refused"},
      {"unreadable password file",
       [&](app::Client& c) { c.options.passwordFile = none; },
       "cannot read password file " + none},
      {"missing profile",
       [](app::Client& c) { c.options.profile = "Elsewhere"; },
       "no profile [Elsewhere] in profiles.conf"},
      {"host down",
       [this](app::Client& c) {
         host_.stop();
         c.options.passwordFile.reset();
         ::setenv("TORVS_PASSWORD", "operator-pw", 1);
       },
       "cannot connect to 127.0.0.1:" + std::to_string(host_.port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the boxes of earlier cases would still be counted in errors() and in the size
    // check below.
    boxes_.clear();
    const std::string err = startCapturing(c.arrange);
    ::unsetenv("TORVS_PASSWORD");
    const std::string cause = list_->startFailure().toStdString();
    // rfind with position 0 matches only at the start, so this is a prefix test: the cause may go
    // on after the expected words, for instance with a system error text.
    EXPECT_EQ(cause.rfind(c.cause, 0), 0u) << cause;
    EXPECT_EQ(errors(),
              std::vector<std::string>{"TORVS101 cannot start: " + cause});
    // The whole cause is compared here and in the box, so the two texts cannot drift apart.
    EXPECT_EQ(err, "TORVS101: " + cause + "\n");
    // No login dialog came first.
    EXPECT_EQ(boxes_.size(), 1u);
    for (QWidget* top : QApplication::topLevelWidgets())
      EXPECT_FALSE(top->isVisible()) << top->objectName().toStdString();
  }
}

TEST_F(StartUpTest, TheLoginDialogWithTheHostDownSaysWhy) {
  ASSERT_TRUE(host_.stop());
  passwords_ = {QString("operator-pw")};
  // This way of starting sets no password file, and SetUp has unset TORVS_PASSWORD, so the
  // password comes from the one answer queued in passwords_.
  const std::string err = startCapturing(Password::dialog);
  const std::string cause =
      "cannot connect to 127.0.0.1:" + std::to_string(host_.port());
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].rfind("TORVS101 cannot start: " + cause, 0), 0u)
      << errors()[0];
  EXPECT_EQ(err.rfind("TORVS101: " + cause, 0), 0u) << err;
  // The check above looks at the beginning only; counting the newlines is what proves that the
  // message is a single line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(StartUpTest, CancellingTheLoginSaysSoOnStandardErrorOnly) {
  // An answer without a value is what the hook returns for Cancel.
  passwords_ = {std::nullopt};
  const std::string err = startCapturing(Password::dialog);
  EXPECT_EQ(err, "TORVS101: the login was cancelled\n");
  // The password request itself is recorded in boxes_, but errors() takes only message boxes
  // titled Error with the stop style.
  EXPECT_TRUE(errors().empty());
}

class HostGoneTest : public GuiTest {
 protected:
  QListWidget* list() { return child<QListWidget>(list_.get(), "List"); }
};

TEST_F(HostGoneTest, ASaveKeepsEverythingTypedAndSucceedsOnceTheHostIsBack) {
  store({"--topic", "Stored before", "--text", "x"});
  ASSERT_NE(startClient(), nullptr);
  ASSERT_EQ(list()->count(), 1);
  // Starts false, so the test also fails when the header window never opens and the lambda never
  // runs.
  bool refusedSaveKeptTheWindow = false;
  whenModal("formHeader", [&](QWidget* h) {
    child<QLineEdit>(h, "Topic")->setText("Typed while the host was down");
    child<QLineEdit>(h, "MinAge")->setText("21");
    // The text is put straight into the current mailing, with a carriage return between its lines;
    // torvs-ctl prints it with newlines at the end of the test.
    client_->currentMailing.text = "Line one\rLine two";
    host_.kill();  // gone without a word to its sessions
    // Here Command3D1 is the header window's Ok. The list window has a button of the same name
    // that opens a new mailing, so the root passed to child() decides which one is clicked.
    child<QPushButton>(h, "Command3D1")->click();
    refusedSaveKeptTheWindow =
        h->isVisible() &&
        child<QLineEdit>(h, "Topic")->text() ==
            "Typed while the host was down" &&
        child<QLineEdit>(h, "MinAge")->text() == "21" &&
        client_->currentMailing.text == "Line one\rLine two";
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].rfind("The mailing was not saved: cannot connect "
                                "to 127.0.0.1:" +
                                    std::to_string(host_.port()),
                                0),
              0u)
        << errors()[0];
    EXPECT_NE(errors()[0].find("Everything you typed is still here"),
              std::string::npos);
    EXPECT_EQ(client_->currentMailing.headerOutcome,
              core::HeaderOutcome::notSaved);
    // Once the host is back, the same Ok connects again and saves.
    ASSERT_TRUE(host_.restart()) << host_.log();
    child<QPushButton>(h, "Command3D1")->click();
  });
  child<QPushButton>(list_.get(), "Command3D1")->click();
  EXPECT_TRUE(refusedSaveKeptTheWindow);
  // Still the one box from the refused save: connecting again and saving raised no other.
  EXPECT_EQ(errors().size(), 1u);
  ASSERT_EQ(list()->count(), 2);
  // The mailing stored first has identifier 100, so the one saved here is 101.
  const CtlRun get = ctl({"get", "101"});
  EXPECT_NE(get.out.find("Topic:        Typed while the host was down"),
            std::string::npos)
      << get.out;
  EXPECT_NE(get.out.find("Min age:      21"), std::string::npos);
  EXPECT_NE(get.out.find("Text:\nLine one\nLine two\n"), std::string::npos);
}

TEST_F(HostGoneTest, TheListKeepsItsRowsAndTellsWhyThenWorksAgain) {
  store({"--topic", "One", "--text", "x"});
  store({"--topic", "Two", "--text", "y"});
  ASSERT_NE(startClient(), nullptr);
  ASSERT_EQ(list()->count(), 2);
  // Row 0 is mailing 101, the later of the two, and the buttons below act on it without the test
  // selecting a row.
  const QString top = list()->item(0)->text();
  host_.kill();

  list_->refreshList();
  bool headerOpened = false;
  // Should the header open in spite of the dead host, this closes it again, so the click returns
  // and the test fails on headerOpened instead of hanging.
  whenModal("formHeader", [&](QWidget* h) {
    headerOpened = true;
    static_cast<QDialog*>(h)->reject();
  });
  child<QPushButton>(list_.get(), "Command3D2")->click();
  child<QPushButton>(list_.get(), "Command3D3")->click();
  child<QPushButton>(list_.get(), "Command3D1")->click();
  // The header is not expected to open, so the timer is still waiting; left alive, it would reject
  // the next header window.
  for (QTimer* t : qApp->findChildren<QTimer*>("whenModal")) delete t;
  EXPECT_FALSE(headerOpened);
  const std::string cause =
      ": cannot connect to 127.0.0.1:" + std::to_string(host_.port());
  const std::vector<std::string> seen = errors();
  // Four actions failed, the refresh and three clicks, with one box each in the order they were
  // made.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].rfind("The list of mailings could not be read" + cause, 0),
            0u)
      << seen[0];
  EXPECT_EQ(seen[1].rfind("Mailing 101 could not be read" + cause, 0), 0u)
      << seen[1];
  EXPECT_EQ(seen[2].rfind("Mailing 101 was not changed" + cause, 0), 0u)
      << seen[2];
  EXPECT_EQ(
      seen[3].rfind(
          "The host's defaults for a new mailing could not be read" + cause, 0),
      0u)
      << seen[3];
  ASSERT_EQ(list()->count(), 2);
  EXPECT_EQ(list()->item(0)->text(), top);
  // The refused change must not show in the row: the picture follows what the host accepted, not
  // the click.
  EXPECT_FALSE(crossed(list()->item(0)));

  ASSERT_TRUE(host_.restart()) << host_.log();
  child<QPushButton>(list_.get(), "Command3D3")->click();
  EXPECT_TRUE(crossed(list()->item(0)));
  // The count stays at four, so the same button connected again without a further box.
  EXPECT_EQ(errors().size(), 4u);
  EXPECT_NE(ctl({"get", "101"}).out.find("Active:       NO"),
            std::string::npos);
}

TEST_F(HostGoneTest, AResendWithTheHostGoneDeletesNothing) {
  store({"--topic", "Again", "--text", "Read me"});
  ASSERT_NE(startClient(), nullptr);
  bool stayed = false;
  whenModal("formHeader", [&](QWidget* h) {
    host_.kill();
    child<QPushButton>(h, "bResend2")->click();
    // Read before Cancel closes the window, to show that the failed resend left it open.
    stayed = h->isVisible();
    ASSERT_TRUE(host_.restart()) << host_.log();
    child<QPushButton>(h, "bCancel2")->click();
  });
  child<QPushButton>(list_.get(), "Command3D2")->click();
  EXPECT_TRUE(stayed);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].rfind("Mailing 100 was not sent again: cannot "
                              "connect",
                              0),
            0u)
      << errors()[0];
  EXPECT_EQ(client_->currentMailing.idText, "100");
  EXPECT_NE(ctl({"get", "100"}).out.find("Topic:        Again"),
            std::string::npos);
  // Exit code 4 means there is no such mailing. 101 is the identifier a resend of 100 would have
  // been given.
  EXPECT_EQ(ctl({"get", "101"}).code, 4);
}

TEST_F(HostGoneTest, TheLoginDialogIsAskedAgainToConnectAgain) {
  store({"--text", "x"});
  // One answer for the start and one for connecting again; with a single entry the hook would
  // answer the second request as Cancel.
  passwords_ = {QString("operator-pw"), QString("operator-pw")};
  ASSERT_NE(startClient(Password::dialog), nullptr);
  // The host is up again before the click, but the client's session died with the old process, so
  // the click has to log in anew.
  host_.kill();
  ASSERT_TRUE(host_.restart()) << host_.log();
  child<QPushButton>(list_.get(), "Command3D3")->click();
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(nextPassword_, 2u);  // the password was not kept
  EXPECT_TRUE(crossed(list()->item(0)));
  EXPECT_NE(ctl({"get", "100"}).out.find("Active:       NO"),
            std::string::npos);
}

class TlsStartTest : public GuiTest {
 protected:
  TlsStartTest() : GuiTest(true) {}
  // The form in which the trust question names the host, and the first field of a line in
  // known_certs.
  std::string hostPort() const {
    return "127.0.0.1:" + std::to_string(host_.port());
  }
  std::filesystem::path knownCerts() const {
    return host_.kitHome() / "known_certs";
  }
  std::vector<kit::DialogRequest> trustAsked() const {
    std::vector<kit::DialogRequest> out;
    for (const auto& b : boxes_)
      if (b.kind == kit::DialogRequest::Kind::trust) out.push_back(b);
    return out;
  }
};

TEST_F(TlsStartTest, FirstUseShowsTheFingerprintAndRecordsItWhenTrusted) {
  // An empty fingerprint would make the comparisons below meaningless.
  ASSERT_FALSE(host_.fingerprint().empty());
  answers_ = {true};
  ASSERT_NE(startClient(), nullptr) << list_->startFailure().toStdString();
  ASSERT_EQ(trustAsked().size(), 1u);
  EXPECT_EQ(trustAsked()[0].text.toStdString(), host_.fingerprint());
  EXPECT_EQ(trustAsked()[0].detail.toStdString(), hostPort());
  // The whole file is compared, so exactly one record was written.
  EXPECT_EQ(slurp(knownCerts()), hostPort() + " " + host_.fingerprint() + "\n");

  // The next start knows it and asks nothing.
  list_.reset();
  // Makes the two checks below speak of the second start alone.
  boxes_.clear();
  ASSERT_NE(startClient(), nullptr);
  EXPECT_TRUE(trustAsked().empty());
  EXPECT_TRUE(errors().empty());
}

TEST_F(TlsStartTest, ADeclinedCertificateEndsWithTheCauseAndRecordsNothing) {
  answers_ = {false};
  EXPECT_EQ(startClient(), nullptr);
  EXPECT_EQ(trustAsked().size(), 1u);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_NE(errors()[0].find(host_.fingerprint() + " for " + hostPort() +
                             " is not known"),
            std::string::npos)
      << errors()[0];
  // Declining must not even create the file.
  EXPECT_FALSE(std::filesystem::exists(knownCerts()));
}

TEST_F(TlsStartTest, AChangedCertificateIsRefusedShowingBothFingerprints) {
  // Has the form of a SHA-256 fingerprint, 64 hexadecimal digits for 256 bits, but differs from
  // the host's own.
  const std::string old = "sha256:" + std::string(64, 'a');
  // The temporary stream is closed at the end of this statement, so the record is on disk before
  // the client starts.
  std::ofstream(knownCerts()) << hostPort() << " " << old << "\n";
  EXPECT_EQ(startClient(), nullptr);
  // A changed certificate is refused outright; the operator is not offered the choice given on
  // first use.
  EXPECT_TRUE(trustAsked().empty());
  ASSERT_EQ(errors().size(), 1u);
  const std::string shown = errors()[0];
  EXPECT_NE(shown.find("certificate has changed"), std::string::npos) << shown;
  EXPECT_NE(shown.find(old), std::string::npos) << shown;
  EXPECT_NE(shown.find(host_.fingerprint()), std::string::npos) << shown;
  // The old record stays, so a later start would compare against it again.
  EXPECT_EQ(slurp(knownCerts()), hostPort() + " " + old + "\n");
}

}  // namespace
}  // namespace apptest
