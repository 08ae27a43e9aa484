// TORVS101's program-wide state: the kit driver on the Qt event loop, the
// one currentMailing record, the program's name for its help file, and the
// start-up and password options.
//
// GUI thread only. The list window owns the program's life cycle (start-up,
// notices, shut-down); the header and text windows reach the host and the
// record through the Client they are given.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "client/core/current_mailing.h"
#include "client/kit/qt/qt_kit.h"

class QWidget;

namespace app {

inline constexpr const char* kAppName = "TORVSH";
inline constexpr const char* kTitle = "TORVISH";
inline constexpr const char* kProgramName = "TORVS101";
inline constexpr int kHeaderHelp = 1000;
inline constexpr int kTextHelp = 1003;

struct StartOptions {
  std::optional<std::string> passwordFile;  // else TORVS_PASSWORD or a dialog
  std::string profile = "Default";
};

struct Client {
  kit::QtKit kit;
  core::CurrentMailing currentMailing;
  QString programName = kProgramName;
  StartOptions options;

  // Opens the help file at the context, on behalf of `from`'s window.
  void help(QWidget* from, int context);
  // F1 on `window`: the help of the control that has the focus.
  void addHelpKey(QWidget* window);
  // A bare file name is looked up in the kit's application directory, as
  // the program's current directory would give it.
  QString localPath(const QString& name) const;
};

// Our own help document, written to the help file when there is none.
QString helpDocument();

}  // namespace app
