/*
 * Runs the same option table through the parser twice: first here, on a plain copy of the
 * arguments, and again in main() once the GUI application exists. addOptions() feeds both passes,
 * so they accept the same command line.
 */
#include "client/app/program.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include "client/app/client.h"

namespace app {

void nameProgram() {
  QCoreApplication::setApplicationName(kProgramName);
  QCoreApplication::setApplicationVersion(TORVS_VERSION);
}

void addOptions(QCommandLineParser& parser) {
  parser.setApplicationDescription("Operator client for the TORVSH mailings");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption(
      {kPasswordFileOption, "file whose first line is the password", "FILE"});
  parser.addOption(
      {kProfileOption, "profile in profiles.conf", "NAME", "Default"});
}

std::optional<int> answerWithoutDisplay(int argc, char** argv) {
  QStringList args;
  for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  addOptions(parser);
  // parse() neither prints nor exits, so a good command line has no effect here and main() can
  // still create its QApplication.
  if (parser.parse(args) && !parser.isSet("help") && !parser.isSet("version"))
    return std::nullopt;
  // A core application needs no display; process() prints the help, the
  // version or the error and ends the program.
  QCoreApplication core(argc, argv);
  parser.process(core);
  return 0;
}

}  // namespace app
