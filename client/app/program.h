// TORVS101's command line and its name for Qt, set up before any window
// system is reached.
//
// Called from main() only, before the QApplication exists. nameProgram()
// gives Qt the program's name and version and no display name, so the
// window manager shows each window's own title and nothing appended.
// answerWithoutDisplay() answers --help, --version and a bad option on
// stdout or stderr without a display; otherwise it returns nothing and the
// program goes on to open its windows.
#pragma once

#include <optional>

class QCommandLineParser;

namespace app {

inline constexpr const char* kPasswordFileOption = "password-file";
inline constexpr const char* kProfileOption = "profile";

void nameProgram();
// The program's options, --help and --version.
void addOptions(QCommandLineParser& parser);
// The exit code when the command line was answered, else nothing.
std::optional<int> answerWithoutDisplay(int argc, char** argv);

}  // namespace app
