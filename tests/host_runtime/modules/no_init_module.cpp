// A module file without any start-up routine: the host must refuse it.
extern "C" __attribute__((visibility("default"))) int notAStartupRoutine() {
  return 42;
}
