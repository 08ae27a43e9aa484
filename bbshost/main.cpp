// bbshost: the program. Everything is in bbs::runCli (bbshost/cli).
#include <iostream>

#include "bbshost/cli/cli.h"

int main(int argc, char** argv) {
  return bbs::runCli(argc, argv, std::cin, std::cout, std::cerr);
}
