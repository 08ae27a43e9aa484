/*
 * Puts the kit's modal boxes, file dialog, window placement and help viewer on top of Qt Widgets.
 * The modal functions first look at one shared hook: when it is set, the request goes there and
 * its answer becomes the result a real dialog would give; otherwise a dialog runs until it is
 * closed. Placements, last directories and help files lie under the home directory, and the
 * settings are opened anew for each use. Only the hook and the single help viewer last between
 * calls; both are function-local statics used without a lock, so callers must stay on the GUI
 * thread.
 */
#include "client/kit/qt/kit_windows.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QWidget>

#include "client/kit/client_kit.h"
#include "client/kit/profiles.h"

namespace kit {
namespace {

// An empty function means no hook, and the callers then show real dialogs. Being a local static,
// it is built on first use, so a hook can be set at any point of program start.
DialogHook& hook() {
  static DialogHook h;
  return h;
}

QString home() { return QString::fromStdString(homeDirectory()); }

// QSettings cannot be copied; returning it by value works because the temporary is built directly
// in the caller's variable.
QSettings settings(const char* file) {
  return QSettings(QDir(home()).filePath(file), QSettings::IniFormat);
}

// "Text|*.txt" to Qt's "Text (*.txt)": the patterns after each description,
// unless the description already ends with them ("Text (*.txt)|*.txt").
QString qtFilter(const QString& filter) {
  const QStringList parts = filter.split('|');
  QStringList out;
  // Parts are taken in pairs, so a last part without a partner is dropped. "Text|*.txt;*.log"
  // gives the patterns "(*.txt *.log)" and the entry "Text (*.txt *.log)".
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    const QString patterns =
        "(" + QString(parts[i + 1]).replace(';', ' ') + ")";
    out << (parts[i].endsWith(patterns) ? parts[i] : parts[i] + " " + patterns);
  }
  // A filter without any '|' yields no pair, and the dialog still needs one entry to show files.
  if (out.isEmpty()) out << "All files (*)";
  return out.join(";;");
}

}  // namespace

void setDialogHook(DialogHook h) { hook() = std::move(h); }

void messageBox(QWidget* parent, const QString& text, int style,
                const QString& title) {
  // The answer is ignored, since a message has only one outcome.
  if (hook()) {
    hook()({DialogRequest::Kind::message, title, text, style, {}});
    return;
  }
  QMessageBox box(parent);
  box.setObjectName("kitMessageBox");
  box.setWindowTitle(title);
  box.setText(text);
  // The masked bits are compared as one value, not tested bit by bit: 16 gives the stop icon,
  // while 48, which also contains the 16 bit, gives the information icon.
  box.setIcon((style & 0x70) == kStyleStop ? QMessageBox::Critical
                                           : QMessageBox::Information);
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}

void showError(QWidget* parent, const QString& text) {
  messageBox(parent, text, kStyleStop | kStyleOk, "Error");
}

bool askYesNo(QWidget* parent, const QString& text, const QString& title) {
  if (hook()) {
    auto answer = hook()({DialogRequest::Kind::question, title, text, 0, {}});
    // No answer at all counts as No, the same as closing the real box.
    return answer && *answer == kYes;
  }
  QMessageBox box(parent);
  box.setObjectName("kitQuestion");
  box.setWindowTitle(title);
  box.setText(text);
  box.setIcon(QMessageBox::Warning);
  box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

void fileOpen(FileOpenRequest& r, QWidget* parent, const QString& dirKey) {
  // Cleared first so that a request can be used again after a failure. fileName is written only on
  // success and keeps its old value otherwise.
  r.failed = false;
  std::optional<QString> chosen;
  if (hook()) {
    chosen = hook()({DialogRequest::Kind::fileOpen, r.title, r.filter, 0, {}});
  } else {
    QSettings s = settings("directories.ini");
    const QString start = s.value(dirKey, QDir::currentPath()).toString();
    QFileDialog dialog(parent, r.title, start, qtFilter(r.filter));
    dialog.setObjectName("kitFileOpen");
    // AnyFile lets the operator type a name that does not exist yet; ExistingFile makes the dialog
    // itself insist on one that does.
    dialog.setFileMode((r.flags & kFileMustExist) ? QFileDialog::ExistingFile
                                                  : QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      chosen = dialog.selectedFiles().first();
  }
  if (!chosen) {
    r.failed = true;
    // This goes through messageBox(), so a hook that cancels the file dialog receives a second
    // request, of kind message.
    if (r.reportCancel) messageBox(parent, "Cancel was selected.", 0, r.title);
    return;
  }
  // Answers from the hook and from the dialog meet here and pass the same checks. With flags 0 a
  // path to a file not yet there is accepted; with kFileMustExist it is refused. A directory is
  // refused either way.
  const QFileInfo info(*chosen);
  if (chosen->isEmpty() || info.isDir() ||
      ((r.flags & kFileMustExist) && !info.isFile())) {
    r.failed = true;
    messageBox(parent, "Invalid file name!", kStyleStop, r.title);
    return;
  }
  r.fileName = info.absoluteFilePath();
  // Reached only for an accepted name, so a cancelled or invalid choice leaves the remembered
  // directory as it was.
  QSettings s = settings("directories.ini");
  s.setValue(dirKey, info.absolutePath());
}

// The place kept is the frame's top-left (what move() takes) and the size
// the client area's (what resize() takes): storing the client's top-left
// and moving the frame there would shift a decorated window down by its
// title bar on every run.
void rememberPlacement(QWidget* w, const QString& key, bool whole) {
  QSettings s = settings("placements.ini");
  s.beginGroup(key);
  QRect frame = w->frameGeometry();
  QSize size = w->size();
  if (w->isMaximized() || w->isFullScreen()) {
    // A maximised or full-screen window must be stored with the place it returns to.
    // normalGeometry() describes the client area, so the frame's border is taken off: with the
    // frame at (0,0), the client at (8,30) and a normal corner of (108,130), the stored corner is
    // (100,100).
    const QRect normal = w->normalGeometry();
    frame.moveTopLeft(normal.topLeft() -
                      (w->geometry().topLeft() - frame.topLeft()));
    size = normal.size();
  }
  s.setValue("x", frame.x());
  s.setValue("y", frame.y());
  s.setValue("width", size.width());
  s.setValue("height", size.height());
  // Without this key restorePlacement() takes the window as not maximised.
  if (whole) s.setValue("maximized", w->isMaximized());
  s.endGroup();
}

void restorePlacement(QWidget* w, const QString& key) {
  QSettings s = settings("placements.ini");
  s.beginGroup(key);
  if (!s.contains("x")) return;
  // The rectangle joins the frame's corner to the client's size, as they were stored. A missing or
  // unreadable width or height reads as 0 and ends the restore below.
  const QRect g(s.value("x").toInt(), s.value("y").toInt(),
                s.value("width").toInt(), s.value("height").toInt());
  const bool maximized = s.value("maximized", false).toBool();
  s.endGroup();
  if (g.width() <= 0 || g.height() <= 0) return;
  // Any overlap with one screen is enough. On a lone screen 1920 wide, a window stored at x 1900
  // is still restored if its rows overlap too, while one at x 2500 is left where it is, as it
  // could not be reached after a monitor was removed.
  bool onScreen = false;
  for (QScreen* screen : QGuiApplication::screens())
    onScreen = onScreen || screen->availableGeometry().intersects(g);
  if (!onScreen) return;
  // A window of fixed size keeps its size; only the place is restored.
  if (w->minimumSize() != w->maximumSize()) w->resize(g.size());
  w->move(g.topLeft());
  // Done after the size and place are set, so that leaving the maximised state has a normal
  // geometry to return to. The other state bits are kept.
  if (maximized) w->setWindowState(w->windowState() | Qt::WindowMaximized);
}

QString helpFile(const QString& programName) {
  return QDir(home()).filePath(programName + ".HLP");
}

void installHelp(const QString& programName, const QString& html) {
  installHelpFile(programName + ".HLP", html);
}

void installHelpFile(const QString& fileName, const QString& html) {
  const QString path = QDir(home()).filePath(fileName);
  // An existing file is never overwritten, so a changed help text in the program does not replace
  // one already installed. With an empty home the path would be relative to the current directory,
  // so nothing is written.
  if (QFileInfo::exists(path) || home().isEmpty()) return;
  QDir().mkpath(home());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(html.toUtf8());
}

void showHelp(QWidget* parent, const QString& programName, int context) {
  showHelpFile(parent, programName + ".HLP", context);
}

void showHelpFile(QWidget* parent, const QString& fileName, int context) {
  // The dialog deletes itself on close and QPointer then turns null, so the next call builds a new
  // one. While it is open, later calls reuse it and only change its page.
  static QPointer<QDialog> viewer;
  if (!viewer) {
    viewer = new QDialog(nullptr);
    viewer->setObjectName("helpViewer");
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->setWindowTitle("Help");
    auto* layout = new QVBoxLayout(viewer);
    auto* browser = new QTextBrowser(viewer);
    browser->setObjectName("helpText");
    layout->addWidget(browser);
    viewer->resize(560, 420);
  }
  auto* browser = viewer->findChild<QTextBrowser*>("helpText");
  // The source must be loaded before scrolling, because the anchor is looked up in the loaded
  // document. Context 12 needs an anchor named "context-12" in the help text.
  browser->setSource(QUrl::fromLocalFile(QDir(home()).filePath(fileName)));
  if (context != 0) browser->scrollToAnchor(QString("context-%1").arg(context));
  viewer->setProperty("context", context);
  // Centres the viewer on the parent's window: at 560 by 420 and a centre of (800,500) it moves to
  // (520,290).
  if (parent)
    viewer->move(parent->window()->geometry().center() -
                 QPoint(viewer->width() / 2, viewer->height() / 2));
  viewer->show();
  viewer->raise();
}

int helpContextOf(const QWidget* w) {
  if (!w) return 0;
  // A property that was never set reads as 0, so "unset" and "0" both fall through to the window.
  if (int c = w->property("helpContext").toInt(); c != 0) return c;
  return w->window()->property("helpContext").toInt();
}

std::optional<std::string> askPassword(QWidget* parent, const QString& user,
                                       const QString& where,
                                       const QString& note) {
  // The hook sees the refusal joined to the host, as in "host: note", because the request has a
  // single detail field.
  if (hook()) {
    auto answer = hook()({DialogRequest::Kind::password, "Log in", user, 0,
                          note.isEmpty() ? where : where + ": " + note});
    if (!answer) return std::nullopt;
    return answer->toStdString();
  }
  QDialog dialog(parent);
  dialog.setObjectName("kitLogin");
  dialog.setWindowTitle("Log in");
  dialog.setMinimumWidth(dialog.fontMetrics().horizontalAdvance("Log in") +
                         240);
  auto* layout = new QFormLayout(&dialog);
  if (!note.isEmpty()) layout->addRow(new QLabel(note, &dialog));
  layout->addRow("Host:", new QLabel(where, &dialog));
  layout->addRow("User-ID:", new QLabel(user, &dialog));
  auto* password = new QLineEdit(&dialog);
  password->setObjectName("password");
  password->setEchoMode(QLineEdit::Password);
  layout->addRow("Password:", password);
  auto* buttons =
      new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  layout->addRow(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog,
                   &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog,
                   &QDialog::reject);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // An accepted empty field returns an empty string, which differs from the nothing returned for a
  // cancel. The field is cleared once its text has been taken.
  std::string secret = password->text().toStdString();
  password->clear();
  return secret;
}

bool askTrust(QWidget* parent, const QString& where,
              const QString& fingerprint) {
  if (hook()) {
    auto answer = hook()({DialogRequest::Kind::trust, "Unknown certificate",
                          fingerprint, 0, where});
    // Only an exact kYes trusts the certificate; a missing answer refuses it.
    return answer && *answer == kYes;
  }
  QMessageBox box(parent);
  box.setObjectName("kitTrust");
  box.setWindowTitle("Unknown certificate");
  box.setIcon(QMessageBox::Warning);
  box.setText(QString("The host %1 shows a certificate that is not known "
                      "yet.")
                  .arg(where));
  box.setInformativeText(
      QString("Its fingerprint is\n%1\n\nCompare it with the one the host's "
              "operator gives you (bbshost init prints it). Trust it and "
              "record it for later sessions?")
          .arg(fingerprint));
  // Lets the operator mark and copy the fingerprint to compare it elsewhere.
  box.setTextInteractionFlags(Qt::TextSelectableByMouse);
  box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::No);
  // Esc and closing the box count as No, so trust needs a deliberate press of Yes.
  box.setEscapeButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

}  // namespace kit
