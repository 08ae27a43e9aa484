// The operator's control commands of the bbshost command line: who,
// status, kick, ban list, ban lift, ban add.
//
// Each sends one request to the host serving ROOT through its control
// socket (ControlServer) and prints the answer as an aligned table, or as
// the host's JSON with --json. The ban commands also work when no host
// serves the root: they then take the root's lock (so that no host starts
// meanwhile) and work on host.db's table of bans alone. who, status and
// kick need a serving host. Exit codes as for the rest of the command line:
// 0 done, 1 failure or refusal (the reason on stderr), 2 usage.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace bbs {

class ControlCommands {
 public:
  explicit ControlCommands(CLI::App& app);
  // The exit code of the control command that was parsed; nullopt when
  // none was.
  std::optional<int> run(std::ostream& out, std::ostream& err) const;

 private:
  std::string root_, target_, reason_, address_;
  int minutes_ = 0;
  bool json_ = false;
  CLI::App* who_ = nullptr;
  CLI::App* status_ = nullptr;
  CLI::App* kick_ = nullptr;
  CLI::App* banList_ = nullptr;
  CLI::App* banLift_ = nullptr;
  CLI::App* banAdd_ = nullptr;
};

}  // namespace bbs
