// bbshost: the program. Everything is in bbs::runCli (bbshost/cli).
#include <iostream>

#include <cstring>

#include "bbshost/cli/cli.h"
#include "bbshost/runtime/password_helpers.h"

int main(int argc, char** argv) {
  // The serving host's password checks (PasswordHelpers); not a command.
  if (argc == 2 && std::strcmp(argv[1], "--password-helper") == 0) {
    return bbs::runPasswordHelper();
  }
  return bbs::runCli(argc, argv, std::cin, std::cout, std::cerr);
}
