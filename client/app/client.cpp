#include "client/app/client.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

#include "client/kit/qt/kit_windows.h"

namespace app {

void Client::help(QWidget* from, int context) {
  kit::installHelp(programName, helpDocument());
  kit::showHelp(from, programName, context);
}

// The help key opens the program's own help file, whatever the program is
// called; the Help buttons and menu open the one named after the program.
void Client::addHelpKey(QWidget* window) {
  auto* f1 = new QShortcut(QKeySequence(Qt::Key_F1), window);
  f1->setContext(Qt::WindowShortcut);
  QObject::connect(f1, &QShortcut::activated, window, [window] {
    static const QString file = "torvsh.hlp";
    QWidget* focus = QApplication::focusWidget();
    kit::installHelpFile(file, helpDocument());
    kit::showHelpFile(window, file, kit::helpContextOf(focus ? focus : window));
  });
}

QString Client::localPath(const QString& name) const {
  if (name.isEmpty() || QFileInfo(name).isAbsolute()) return name;
  return QDir(QString::fromStdString(kit.appDirectory())).filePath(name);
}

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
