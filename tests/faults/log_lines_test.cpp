// Every line the host and the module write for the operator goes through
// the logger, with its time and level: a line the host logs for a module's
// call says so, and no source file writes to standard error by itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "host_runtime/root_fixture.h"

namespace bbs::testing {
namespace {

// What fn wrote to standard error.
template <typename F>
std::string standardErrorOf(const fs::path& file, F fn) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (saved < 0 || out == nullptr) {
    ADD_FAILURE() << "cannot redirect standard error";
    return "";
  }
  ::dup2(::fileno(out), STDERR_FILENO);
  fn();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(out);
  return readFile(file);
}

TEST(LogLines, AModuleCallTheHostLogsCarriesTimeAndLevel) {
  ::unsetenv("JOURNAL_STREAM");
  TestRoot root;
  auto host = root.open();
  ASSERT_NE(host, nullptr);
  const std::string said = standardErrorOf(
      root.dir() / "stderr", [&] { host->services().prepareForm(0, "(", 0); });
  EXPECT_TRUE(std::regex_match(
      said, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d WARN "
                       "bbshost: form template: a field without a name at "
                       "1\n")))
      << said;
}

TEST(LogLines, NoSourceWritesToStandardErrorBesideTheLogger) {
  const std::regex direct(R"(fprintf\s*\(\s*stderr|std::cerr|perror\s*\()");
  const fs::path source = TORVS_SOURCE_DIR;
  for (const char* dir : {"bbshost", "server"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source / dir)) {
      const fs::path& path = entry.path();
      if (path.extension() != ".cpp" && path.extension() != ".h") continue;
      // The program hands its standard error to the command line.
      const std::string relative = fs::relative(path, source).string();
      if (relative == "bbshost/main.cpp") continue;
      EXPECT_FALSE(std::regex_search(readFile(path), direct)) << relative;
    }
  }
}

}  // namespace
}  // namespace bbs::testing
