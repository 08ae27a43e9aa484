/*
 * Gives the windows one shared connection to the host and the requests that travel over it. A
 * window calls request(), which connects first when the session is gone; connect() takes the
 * password from a file, the environment or a dialog and hands it straight to the kit. Failures
 * come back as an Answer whose sent flag separates a command that never left from one the host may
 * have carried out, and showFailure() words that difference. audienceOf() chains several requests
 * into one total. Help, file name lookup and start-up errors sit beside this path.
 */
#include "client/app/client.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QShortcut>
#include <QWidget>
#include <iostream>

#include "client/kit/client_kit.h"
#include "client/kit/profiles.h"
#include "client/kit/qt/kit_windows.h"

namespace app {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A window for a dialog: the one that takes input now, if any.
QWidget* dialogParent() {
  // A modal dialog blocks the other windows, so a box must hang from it to be usable.
  // activeWindow() may be null, and the box then has no parent.
  if (QWidget* w = QApplication::activeModalWidget()) return w;
  return QApplication::activeWindow();
}

}  // namespace

std::string Answer::text() const {
  if (reply.kind == kit::Reply::Kind::kText) return reply.text;
  // Without a NUL, find() gives npos and substr() returns the whole data.
  if (reply.kind == kit::Reply::Kind::kStatus)
    return reply.data.substr(0, reply.data.find('\0'));
  return {};
}

Client::Client() {
  // The parent is looked up when the prompt appears, since no window need exist while the Client
  // is built.
  kit.setTrustPrompt([](const std::string& where, const std::string& print) {
    return kit::askTrust(dialogParent(), q(where), q(print));
  });
}

bool Client::connect(QString* cause, bool* cancelled) {
  if (cancelled) *cancelled = false;
  auto profile = kit::findProfile(kit::loadProfiles(kit::homeDirectory()),
                                  options.profile);
  if (!profile) {
    *cause = q(profile.error().text);
    return false;
  }
  std::optional<std::string> given;
  if (options.passwordFile) {
    std::string error;
    given = kit::passwordFromFile(*options.passwordFile, &error);
    // An unreadable password file ends the attempt; there is no fall back to the environment or
    // the dialog.
    if (!given) {
      *cause = q(error);
      return false;
    }
  } else {
    given = kit::passwordFromEnvironment();
  }
  // A password from the file or the environment gets a single try: repeating it would send the
  // same one again.
  if (given) {
    if (kit.connectTo(profile->host, profile->port, profile->user,
                      std::move(*given), profile->tls))
      return true;
    *cause = q(kit.lastError());
    return false;
  }
  // Asked for: offered again after a refusal, until connected or cancelled.
  const QString where = q(profile->host + ":" + std::to_string(profile->port));
  const QString user = q(profile->user);
  QString note;
  for (;;) {
    auto password = kit::askPassword(dialogParent(), user, where, note);
    if (!password) {
      if (cancelled) *cancelled = true;
      *cause = "the login was cancelled";
      return false;
    }
    if (kit.connectTo(profile->host, profile->port, profile->user,
                      std::move(*password), profile->tls))
      return true;
    // Only a refused login is worth another password. The test reads the start of the kit's error
    // text, so a change to that wording would end the loop after the first wrong password.
    if (kit.lastError().rfind("login refused", 0) != 0) {
      *cause = q(kit.lastError());
      return false;
    }
    note = q(kit.lastError());
  }
}

Answer Client::request(const std::string& text,
                       const std::optional<std::string>& data) {
  Answer a;
  // Here sent stays false and connect() has filled in the cause, so showFailure() does not warn
  // that the host may have acted.
  if (!kit.connected() && !connect(&a.cause)) return a;
  a.reply = kit.request(text, data);
  // The command is not repeated here: the host may have stored a mailing before the answer was
  // lost, and a second add would store it twice.
  if (a.failed()) {
    a.sent = true;
    a.cause = q(kit.lastError());
  }
  return a;
}

void Client::showFailure(QWidget* from, const QString& what,
                         const Answer& answer, const QString& keep) {
  // The full stop is added here, so the cause should come without one.
  QString text = what + ": " + answer.cause + ".";
  if (answer.sent)
    text += " The request had gone out, so the host may have acted on it.";
  if (!keep.isEmpty()) text += " " + keep;
  kit::showError(from, text);
}

void Client::help(QWidget* from, int context) {
  kit::installHelp(programName, helpDocument());
  kit::showHelp(from, programName, context);
}

// The help key opens the program's own help file, whatever the program is
// called; the Help buttons and menu open the one named after the program.
void Client::addHelpKey(QWidget* window) {
  auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), window);
  // Window scope lets F1 work whichever control inside the window has the focus.
  f1->setContext(Qt::WindowShortcut);
  QObject::connect(f1, &QShortcut::activated, window, [window] {
    static const QString file = "torvsh.hlp";
    QWidget* focus = QApplication::focusWidget();
    kit::installHelpFile(file, helpDocument());
    kit::showHelpFile(window, file, kit::helpContextOf(focus ? focus : window));
  });
}

QString Client::localPath(const QString& name) const {
  // An empty name must stay empty, because filePath() would turn it into the directory itself.
  if (name.isEmpty() || QFileInfo(name).isAbsolute()) return name;
  return QDir(QString::fromStdString(kit.appDirectory())).filePath(name);
}

void reportStartFailure(const QString& cause) {
  QString line = cause;
  // Keeps the message on one line of standard error; the box below shows the cause with its line
  // breaks.
  line.replace('\n', ' ');
  std::cerr << kProgramName << ": " << line.toStdString() << std::endl;
  kit::showError(nullptr, QString(kProgramName) + " cannot start: " + cause);
}

std::optional<core::AudienceTotal> audienceOf(
    Client& client, long id, const std::optional<std::string>& draft,
    Answer* failure) {
  core::AudienceWalk walk(id);
  for (;;) {
    // Each step sends the whole draft again; only the command from the walk changes.
    Answer a = client.request(walk.command(), draft);
    if (a.failed()) {
      *failure = std::move(a);
      return std::nullopt;
    }
    // The host answered but refused, so failure->failed() stays false.
    // HeaderWindow::confirmWarnings() relies on this to tell a refusal from a lost host.
    if (a.reply.kind != kit::Reply::Kind::kText) {
      a.cause = a.reply.reason.empty()
                    ? QString("the host refused the audience preview")
                    : q(a.reply.reason);
      *failure = std::move(a);
      return std::nullopt;
    }
    // take() has three results: an error for a reply it cannot read, true when another step must
    // be asked for, false when the total is complete.
    auto more = walk.take(a.reply.text);
    if (!more) {
      a.cause = q(more.error().text);
      *failure = std::move(a);
      return std::nullopt;
    }
    if (!*more) return walk.total();
  }
}

// The anchors context-1000 and context-1003 carry the numbers of kHeaderHelp and kTextHelp; change
// them together.
QString helpDocument() {
  return R"(<html><head><title>TORVS101 help</title></head><body>
<h1>TORVS101</h1>
<p>TORVS101 manages the mass mailings of the TORVSH module on your BBS host.
The list window shows every stored mailing, the newest first; a plain page
marks a live mailing, a crossed-out page a held one.</p>
<ul>
<li><b>New</b> (Alt+N) starts a mailing with the host's defaults.</li>
<li><b>Edit</b> (Alt+E or a double-click) opens the selected mailing.</li>
<li><b>Delete</b> (Alt+D) withdraws a live mailing or restores a held one.
A held mailing is removed by the host's nightly cleanup.</li>
<li><b>Close</b> (Alt+C) ends the program.</li>
</ul>
<h2><a name="context-1000"></a>Message header</h2>
<p>The header says who receives the mailing and how it reads.</p>
<ul>
<li><b>User class</b> and <b>User key</b>: only users of that class, or
holding that key, receive it; leave them empty for everybody.</li>
<li><b>User sex</b> and <b>Between the ages of</b>: blank or 0 as both ages
means all ages.</li>
<li><b>Message topic</b>, <b>Who should this message be from</b> and
<b>Distribution message</b> appear in the delivered mail.</li>
<li><b>Return receipt</b>: the sender gets a receipt when a user reads it.</li>
<li><b>Days message should be active</b>: blank or 0 means it never
expires.</li>
<li><b>File attachment</b>: a file sent with every copy; <b>Select...</b>
picks it.</li>
</ul>
<p>Before it saves, <b>Ok</b> asks about anything that would make the
mailing reach nobody or arrive cut: a number field that is not a number, a
minimum age above the maximum, a text longer than its field, an empty topic,
or criteria that no user fits. Answer Yes to save it as it stands. Once the
host has stored it, the list tells how many users will get it. If the host
cannot be reached, the window stays open with everything you typed; save
again once it is back.</p>
<p><b>Ok</b> (Alt+O) saves the mailing, <b>Edit</b> (Alt+E) writes its text,
<b>Resend</b> (Alt+R) stores an existing mailing again under a new number, so
that every user receives it once more, and <b>Cancel</b> (Alt+C) leaves
without saving.</p>
<h2><a name="context-1003"></a>Message text</h2>
<p>Type the message as it should reach the users. Lines longer than 79
characters are broken at their last blank when you save.</p>
<p><b>File / Save &amp; exit</b> keeps the text, <b>File / Exit</b> leaves it as
it was. <b>Edit / Cut</b> and <b>Delete</b> empty the whole text; <b>Cut &amp;
append</b> and <b>Copy &amp; append</b> add the selection to what the
clipboard already holds.</p>
</body></html>)";
}

}  // namespace app
