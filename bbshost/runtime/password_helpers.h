// PasswordHelpers: password checks in helper processes. Argon2 at the
// interactive cost maps 64 MiB for each check, faults every page of it in
// and unmaps it again; done on threads of the host's process, every check
// then contends with every other thread's page faults for the one address
// space (the loop's included), so a burst of checks runs well below the
// workers' ideal and stalls callers who merely type. A helper process has
// an address space of its own.
//
// A helper is this program run as `PROGRAM --password-helper`
// (runPasswordHelper), on a socket pair as its standard input and output.
// verify() takes an idle helper, starting one when none is idle (so there
// are at most as many as threads calling at once: the password workers),
// sends the stored hash and the attempt, and reads the verdict. A helper
// that cannot be started or stops answering is dropped and the check runs
// on the calling thread instead: the verdict is always the store's own
// (AccountStore::passwordMatches), only where it is computed differs.
//
// verify() may be called from any thread. The destructor closes the
// sockets (each helper exits on end of input) and reaps the helpers.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "bbshost/store/accounts.h"

namespace bbs {

class PasswordHelpers {
 public:
  explicit PasswordHelpers(std::filesystem::path program)
      : program_(std::move(program)) {}
  ~PasswordHelpers();
  PasswordHelpers(const PasswordHelpers&) = delete;
  PasswordHelpers& operator=(const PasswordHelpers&) = delete;

  bool verify(const PasswordCheck& check, std::string_view password);

  // Helpers started so far (for tests and reports).
  size_t started() const;

 private:
  struct Helper {
    pid_t pid = -1;
    int fd = -1;
  };
  bool start(Helper* helper);
  static void stop(Helper& helper);

  std::filesystem::path program_;
  mutable std::mutex mutex_;
  std::vector<Helper> idle_;
  size_t started_ = 0;
};

// The helper's side: answers checks on fds 0 (requests) and 1 (verdicts)
// until end of input or a malformed request; returns the exit status.
int runPasswordHelper();

}  // namespace bbs
