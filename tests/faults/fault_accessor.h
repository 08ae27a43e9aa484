// The accessor of the fault-injection tests: the module loaded by the real
// Host reaches the HostServices installed with InjectedHost while one is
// installed, and the running Host's own services otherwise. Single thread.
#pragma once

#include "interface/host_services.h"

namespace faulttest {

class InjectedHost {
 public:
  explicit InjectedHost(host::HostServices& services);
  ~InjectedHost();
  InjectedHost(const InjectedHost&) = delete;
  InjectedHost& operator=(const InjectedHost&) = delete;

 private:
  host::HostServices* previous_;
};

}  // namespace faulttest
