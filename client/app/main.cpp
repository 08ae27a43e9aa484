// TORVS101: the operator's desktop client for the TORVSH mailings.
//
// Usage: TORVS101 [--password-file FILE] [--profile NAME]. The host and
// user come from the kit's profile (docs/client-kit.md); the password from
// the file, TORVS_PASSWORD, or the login dialog. Exit code 0 after a normal
// close, 1 when the start-up failed (registration, the profile, the password
// or the connection: the cause is shown in a box and on one line of standard
// error) or the login dialog was cancelled. --help and --version answer
// without a display.
#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>

#include "client/app/client.h"
#include "client/app/list_window.h"
#include "client/app/program.h"

int main(int argc, char** argv) {
  app::nameProgram();
  if (auto answered = app::answerWithoutDisplay(argc, argv)) return *answered;
  QApplication qt(argc, argv);
  QCommandLineParser parser;
  app::addOptions(parser);
  parser.process(qt);

  app::Client client;
  // The help file is named after the running program.
  client.programName =
      QFileInfo(QApplication::applicationFilePath()).completeBaseName();
  if (parser.isSet(app::kPasswordFileOption))
    client.options.passwordFile =
        parser.value(app::kPasswordFileOption).toStdString();
  client.options.profile = parser.value(app::kProfileOption).toStdString();
  app::ListWindow list(client);
  if (!list.startUp()) return 1;
  list.onEnded = [] { QApplication::quit(); };
  list.show();
  return QApplication::exec();
}
