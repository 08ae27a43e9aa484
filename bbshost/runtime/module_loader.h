// ModuleLibrary: one loaded module file and its start-up routine.
//
// The host loads each configured module with ModuleLibrary::load on its
// one thread before start-up. load() opens the file with dlopen (RTLD_NOW |
// RTLD_LOCAL; undefined symbols fail the load) and looks up the start-up
// routine "_INIT__" + tag with dlsym. Failures are Status values meant for
// the operator: a file dlopen refuses ("cannot load module PATH: <dlerror>")
// and a missing start-up routine, reported exactly as
// "no start-up routine _INIT__TORVSH in PATH" (with the tag and path asked
// for). A module must then declare the host services version it was built
// for (host_services.h, TORVS_HOST_SERVICES_VERSION); one built for another
// version, or declaring none (version 1), is refused with
// "module TORVSH (PATH) is built for host services version 1; this host
// provides version 2" before its start-up routine runs. The object owns the
// handle and dlcloses it when destroyed, so it must outlive every call into the
// module (the Host destroys it after the module's shut-down routine and after
// freeing the module's blocks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bbshost/util/status.h"

namespace bbs {

using StartupRoutine = void (*)();

class ModuleLibrary {
 public:
  static Result<std::unique_ptr<ModuleLibrary>> load(
      const std::filesystem::path& path, const std::string& tag);

  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;
  ~ModuleLibrary();

  const std::filesystem::path& path() const { return path_; }
  const std::string& tag() const { return tag_; }
  StartupRoutine startup() const { return startup_; }

 private:
  ModuleLibrary(void* handle, std::filesystem::path path, std::string tag,
                StartupRoutine startup)
      : handle_(handle),
        path_(std::move(path)),
        tag_(std::move(tag)),
        startup_(startup) {}

  void* handle_;
  std::filesystem::path path_;
  std::string tag_;
  StartupRoutine startup_;
};

// The tag a module file gets when its configuration names none: the file
// name's stem ("TORVSH" for /x/TORVSH.so).
std::string defaultModuleTag(const std::filesystem::path& path);

// "no start-up routine _INIT__<tag> in <path>".
std::string missingStartupMessage(const std::string& tag,
                                  const std::filesystem::path& path);

// "module <tag> (<path>) is built for host services version <n>; this host
// provides version <kHostServicesVersion>".
std::string versionMismatchMessage(const std::string& tag,
                                   const std::filesystem::path& path,
                                   uint32_t moduleVersion);

}  // namespace bbs
