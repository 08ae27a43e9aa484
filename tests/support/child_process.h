// Starting the project's programs from tests: a child with its standard
// input from a file, its output and errors into files, and exactly the
// environment given. The caller waits for it with waitProcess() (or stops
// it by its id); nothing here is shared between threads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace bbs::testing {

// The child's id, or -1 when it could not be started.
pid_t startProcess(const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const std::filesystem::path& in,
                   const std::filesystem::path& out,
                   const std::filesystem::path& err);
// The environment the project's programs get in tests: a plain PATH, the
// cheapest password hashing, then `extra` ("NAME=value" each).
std::vector<std::string> testEnvironment(
    const std::vector<std::string>& extra = {});
// Waits for the child to end: its exit code, 128 + the signal that ended
// it, or -1 when it is not our child.
int waitProcess(pid_t pid);

}  // namespace bbs::testing
