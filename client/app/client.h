// TORVS101's program-wide state: the kit driver on the Qt event loop, the
// one currentMailing record, the program's name for its help file, the
// start-up and password options, and the connection to the host with its
// requests.
//
// GUI thread only. The list window owns the program's life cycle (start-up,
// notices, shut-down); the header and text windows reach the host and the
// record through the Client they are given. Every request goes through
// request(): when the session was lost (the host went away and came back),
// it connects again first, with the password from the same source as at
// start-up (the file, TORVS_PASSWORD, or the login dialog again); the
// password is never kept. A failed request is a value the caller shows
// with showFailure(); nothing here decides what the window does next.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "client/core/current_mailing.h"
#include "client/core/insight.h"
#include "client/kit/qt/qt_kit.h"

class QWidget;

namespace app {

inline constexpr const char* kAppName = "TORVSH";
inline constexpr const char* kProgramName = "TORVS101";
inline constexpr int kHeaderHelp = 1000;
inline constexpr int kTextHelp = 1003;

struct StartOptions {
  std::optional<std::string> passwordFile;  // else TORVS_PASSWORD or a dialog
  std::string profile = "Default";
};

// One request's outcome.
struct Answer {
  kit::Reply reply;  // kFailed when no answer came
  // The request went out before it failed: the host may have acted on it.
  bool sent = false;
  QString cause;  // why it failed, as the kit said

  bool failed() const { return reply.kind == kit::Reply::Kind::kFailed; }
  // The reply text (a status reply's data up to its NUL); empty for a
  // refusal or a failure, as the windows read replies.
  std::string text() const;
};

struct Client {
  Client();

  kit::QtKit kit;
  core::CurrentMailing currentMailing;
  QString programName = kProgramName;
  StartOptions options;

  // Connects with the profile of the options and the password from the
  // file, TORVS_PASSWORD, or the login dialog (offered again after a
  // refused login). False, with *cause set, when it failed; *cancelled is
  // set when the operator cancelled the login dialog.
  bool connect(QString* cause, bool* cancelled = nullptr);
  // Sends the command (with its data block), connecting again first when
  // the session was lost.
  Answer request(const std::string& text,
                 const std::optional<std::string>& data = std::nullopt);
  // Tells the operator in the "Error" box: `what` (it says what did not
  // happen), then the cause; for a request that went out, that the host may
  // have acted on it; then `keep` (what the window keeps).
  void showFailure(QWidget* from, const QString& what, const Answer& answer,
                   const QString& keep = QString());

  // Opens the help file at the context, on behalf of `from`'s window.
  void help(QWidget* from, int context);
  // F1 on `window`: the help of the control that has the focus.
  void addHelpKey(QWidget* window);
  // A bare file name is looked up in the kit's application directory, as
  // the program's current directory would give it.
  QString localPath(const QString& name) const;
};

// A start-up failure: one line on standard error ("TORVS101: cause") and
// the cause in the "Error" box.
void reportStartFailure(const QString& cause);

// The steps of the audience preview added up ("sa:torvsh_audience ID" with
// `draft` as the data block of each step when given); nothing, with
// *failure set, when a request failed or a reply was not understood.
std::optional<core::AudienceTotal> audienceOf(
    Client& client, long id, const std::optional<std::string>& draft,
    Answer* failure);

// Our own help document, written to the help file when there is none.
QString helpDocument();

}  // namespace app
