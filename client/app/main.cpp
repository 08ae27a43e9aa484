// TORVS101: the operator's desktop client for the TORVSH mailings.
//
// Usage: TORVS101 [--password-file FILE] [--profile NAME]. The host and
// user come from the kit's profile (docs/client-kit.md); the password from
// the file, TORVS_PASSWORD, or the login dialog. Exit code 0 after a normal
// close, 1 when the start-up failed (registration, the profile, the password
// or the connection: the cause is shown in a box and on one line of standard
// error) or the login dialog was cancelled.
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>

#include "client/app/client.h"
#include "client/app/list_window.h"

int main(int argc, char** argv) {
  QApplication qt(argc, argv);
  QApplication::setApplicationName(app::kProgramName);
  QApplication::setApplicationDisplayName(app::kTitle);
  QCommandLineParser parser;
  parser.setApplicationDescription("Operator client for the TORVSH mailings");
  parser.addHelpOption();
  QCommandLineOption passwordFile(
      "password-file", "file whose first line is the password", "FILE");
  QCommandLineOption profile("profile", "profile in profiles.conf", "NAME",
                             "Default");
  parser.addOption(passwordFile);
  parser.addOption(profile);
  parser.process(qt);

  app::Client client;
  // The help file is named after the running program.
  client.programName =
      QFileInfo(QApplication::applicationFilePath()).completeBaseName();
  if (parser.isSet(passwordFile))
    client.options.passwordFile = parser.value(passwordFile).toStdString();
  client.options.profile = parser.value(profile).toStdString();
  app::ListWindow list(client);
  if (!list.startUp()) return 1;
  list.onEnded = [] { QApplication::quit(); };
  list.show();
  return QApplication::exec();
}
