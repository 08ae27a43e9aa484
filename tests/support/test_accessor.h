// The host a test program hands to the module.
//
// Linking test_accessor.cpp defines host::hostServices() for a test program:
// it returns the HostServices installed with setTestHost. Programs that
// define their own accessor simply do not link this file's object (it is
// the only definition in it, so the linker leaves it out of a static
// library when it is not needed). Calling the module with no host installed
// stops the program with a message.
#pragma once

#include "interface/host_services.h"

namespace torvstest {

// Installs the host the module reaches; null uninstalls it.
void setTestHost(host::HostServices* services);
host::HostServices* testHost();

// Installs a host for the lifetime of the object and puts the previous one
// back afterwards.
class ScopedTestHost {
 public:
  explicit ScopedTestHost(host::HostServices& services)
      : previous_(testHost()) {
    setTestHost(&services);
  }
  ~ScopedTestHost() { setTestHost(previous_); }
  ScopedTestHost(const ScopedTestHost&) = delete;
  ScopedTestHost& operator=(const ScopedTestHost&) = delete;

 private:
  host::HostServices* previous_;
};

}  // namespace torvstest
