// bench_make_root ROOT N: lays out a root as `bbshost init` does, with N
// mailings that every user fits written straight into TORVSH.DAT, and the
// account Reader (password "bench-password") that fits them all. For the
// scripts under bench/ that watch a whole bbshost process (fsync counts).
#include <cstdlib>
#include <iostream>
#include <string>

#include "bbshost/runtime/host.h"
#include "bench/delivery/delivery_roots.h"

int main(int argc, char** argv) {
  using namespace delivery_bench;
  if (argc != 3) {
    std::cerr << "usage: bench_make_root ROOT MAILINGS\n";
    return 2;
  }
  const fs::path root = argv[1];
  const int mailings = std::atoi(argv[2]);
  if (mailings < 0 || mailings > 1000000) {
    std::cerr << "bench_make_root: MAILINGS is 0 to 1000000\n";
    return 2;
  }
  initRoot(root);
  if (mailings > 0) writeMailings(root, mailings, shapeMatching);
  bbs::HostOptions options;
  options.passwordCost = bbs::PasswordCost::minimum;
  auto host = bbs::Host::open(root, options);
  check(host ? bbs::Status::ok() : host.status(), "cannot open the host");
  check(host.value()->accounts().add(readerAccount("Reader"), "bench-password"),
        "cannot add the reader");
  check(host.value()->commitWrites(), "cannot commit");
  return 0;
}
