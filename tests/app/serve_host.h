// A real `bbshost serve` on a fresh temporary root for the client's tests:
// an operator SYSOP (password "operator-pw") holding the operator key, the
// module's defaults set as the header window's example expects (SYSOP, no
// class, no key, any sex, ages 18 to 99, 30 days, ALL, receipt), the
// client/server service on a free port of 127.0.0.1, and torvs-ctl to look
// at and change the store from outside the client. The kit's home directory
// (TORVS_HOME) holds a profiles.conf that points at it. With tls the service
// speaks TLS with the root's own certificate (fingerprint()), and the
// profile asks for TLS without pinning it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace apptest {

struct CtlRun {
  int code = -1;
  std::string out, err;
};

class ServeHost {
 public:
  // The host's cs_max_upload_bytes.
  static constexpr std::uint64_t kMaxUploadBytes = 65536;

  explicit ServeHost(bool tls = false);
  ~ServeHost();

  bool started() const { return csPort_ != 0; }
  int port() const { return csPort_; }
  // Stops the host (SIGTERM) and waits for it; true when it ended cleanly.
  bool stop();
  // Ends the host at once (SIGKILL): it tells its sessions nothing.
  void kill();
  // Serves the same root on the same port again, once stopped; true when
  // it listens.
  bool restart();
  // "sha256:..." of the host's certificate (tls only).
  const std::string& fingerprint() const { return fingerprint_; }

  CtlRun ctl(const std::vector<std::string>& args);
  // The files of the host root and of the kit.
  std::filesystem::path root() const { return root_; }
  std::filesystem::path kitHome() const { return dir_.path() / "kit"; }
  std::filesystem::path appDir() const { return kitHome() / "TORVSH"; }
  std::string passwordFile() const { return dir_.file("password"); }
  std::string wrongPasswordFile() const { return dir_.file("wrong"); }
  const bbs::testing::TempDir& dir() const { return dir_; }
  std::string log() const;

 private:
  CtlRun tool(const std::vector<std::string>& args, const std::string& input,
              const std::vector<std::string>& env);
  // Starts `bbshost serve` on the address; the port it listens on, or 0.
  int serve(const std::string& address);

  bbs::testing::TempDir dir_;
  std::filesystem::path root_;
  pid_t server_ = -1;
  int csPort_ = 0;
  bool tls_ = false;
  int runs_ = 0;
  std::string fingerprint_;
};

}  // namespace apptest
