#include "bbshost/transfer/child_process.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace bbs::testing {
namespace {

using transfer::ChildExit;
using transfer::ChildProcess;

// The child sees none of the host's environment (where an operator's
// secrets may live): only the system's PATH and its working directory as
// HOME.
TEST(ChildProcess, GetsOnlyItsOwnEnvironment) {
  ::setenv("BBSHOST_TEST_SECRET", "do-not-pass", 1);
  TempDir dir;
  asio::io_context io;
  ChildProcess child(io);
  ASSERT_TRUE(child.start("env", {}, dir.path().string(), 0));
  std::optional<ChildExit> exit;
  child.onExit([&](ChildExit e) { exit = e; });
  std::string output;
  bool outputDone = false;
  std::array<char, 4096> buffer{};
  std::function<void()> read = [&] {
    child.output().async_read_some(
        asio::buffer(buffer), [&](const asio::error_code& error, size_t n) {
          if (error) {
            outputDone = true;
            return;
          }
          output.append(buffer.data(), n);
          read();
        });
  };
  read();
  while (!exit || !outputDone) io.run_one();
  ::unsetenv("BBSHOST_TEST_SECRET");
  EXPECT_TRUE(exit->success());
  EXPECT_EQ(output, "PATH=/usr/local/bin:/usr/bin:/bin\nHOME=" +
                        dir.path().string() + "\n");
}

}  // namespace
}  // namespace bbs::testing
