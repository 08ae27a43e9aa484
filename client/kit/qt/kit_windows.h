// The kit's window side: its message box, file-open dialog, window
// placements, help viewer and login dialog, for Qt Widgets programs.
//
// All functions run on the GUI thread. Modal boxes can be answered by a test
// through setDialogHook(): while a hook is set, no box is shown; each box is
// described to the hook, which gives the answer (the chosen button, file or
// password). Placements and the file dialog's last directories are kept in
// QSettings files in the kit's home directory; nothing secret is stored.
#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace kit {

// Message box styles: the low bits choose the buttons, 16 the stop icon.
inline constexpr int kStyleOk = 0;
inline constexpr int kStyleStop = 16;

// A modal box as a test hook sees it.
struct DialogRequest {
  enum class Kind { message, fileOpen, password, question, trust };
  Kind kind = Kind::message;
  // text: the message, the filter, the user-id, the question, or the
  // certificate's fingerprint
  QString title, text;
  int style = 0;
  // password: the host, and the refusal it follows; trust: "host:port"
  QString detail;
};
// The hook's answer: for a file dialog the chosen path (nothing: cancelled),
// for a password dialog the password (nothing: Cancel), for a question or a
// trust dialog kYes for Yes (anything else, or nothing, is No); ignored for a
// message box.
inline constexpr const char* kYes = "Yes";
using DialogHook = std::function<std::optional<QString>(const DialogRequest&)>;
void setDialogHook(DialogHook hook);

// Shows the text until it is acknowledged.
void messageBox(QWidget* parent, const QString& text, int style,
                const QString& title);
// The text in the box titled "Error" with one OK button and the stop icon.
void showError(QWidget* parent, const QString& text);
// A Yes/No question with the warning icon; No is the default button, so
// Enter and Esc answer No. True for Yes.
bool askYesNo(QWidget* parent, const QString& text, const QString& title);

// The file-open dialog's request and answer.
struct FileOpenRequest {
  QString filter;  // "Description (*.ext)|*.ext", pairs joined by '|'
  QString title;
  int flags = 0;  // kFileMustExist
  bool reportCancel = false;
  QString fileName;  // the chosen file's full path, on success
  bool failed = false;
};
inline constexpr int kFileMustExist = 4096;
// Runs the dialog, starting in the directory remembered under dirKey and
// remembering the chosen one. A cancel ends in failed, told to the operator
// as "Cancel was selected." when reportCancel; a name that is not a file
// (with kFileMustExist: one that does not exist) as "Invalid file name!".
void fileOpen(FileOpenRequest& request, QWidget* parent, const QString& dirKey);

// Window placement per key, between runs: the frame's top-left corner and
// the client area's size, so that a window reopens where it was under any
// window manager. `whole` also keeps the maximised state; restore leaves a
// window alone when nothing is stored or the stored place lies off every
// screen.
void rememberPlacement(QWidget* window, const QString& key, bool whole);
void restorePlacement(QWidget* window, const QString& key);

// The help file: the kit's home directory, the program's name and ".HLP";
// when missing it is written from the program's own help text. The ...File
// forms take the file's name in the kit's home directory instead.
QString helpFile(const QString& programName);
void installHelp(const QString& programName, const QString& html);
void installHelpFile(const QString& fileName, const QString& html);
// Opens the help viewer at the context (0: the start of the file).
void showHelp(QWidget* parent, const QString& programName, int context);
void showHelpFile(QWidget* parent, const QString& fileName, int context);
// The help context of a widget: its own "helpContext" property, else its
// window's, else 0.
int helpContextOf(const QWidget* widget);

// Asks for the password of `user` at `where`; `note` (a refusal) above the
// field. Nothing when the operator cancels.
std::optional<std::string> askPassword(QWidget* parent, const QString& user,
                                       const QString& where,
                                       const QString& note);

// Asks whether the certificate `fingerprint` that `where` ("host:port")
// shows for the first time is to be trusted (and recorded); No is the
// default. True to trust it.
bool askTrust(QWidget* parent, const QString& where,
              const QString& fingerprint);

}  // namespace kit
