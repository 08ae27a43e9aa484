/*
 * Opens a module's shared library and hands it out as a ModuleLibrary once its start-up routine is
 * found and its services version equals the host's. Until that object exists, load() itself must
 * close the handle on each failure; afterwards the destructor does.
 */
#include "bbshost/runtime/module_loader.h"

#include <dlfcn.h>

#include <cstdint>

#include "interface/host_services.h"

namespace bbs {

// Only the last extension goes: "TORVSH.so" gives "TORVSH". Case is kept, and it matters in the
// symbol lookup.
std::string defaultModuleTag(const std::filesystem::path& path) {
  return path.stem().string();
}

std::string missingStartupMessage(const std::string& tag,
                                  const std::filesystem::path& path) {
  return "no start-up routine _INIT__" + tag + " in " + path.string();
}

std::string versionMismatchMessage(const std::string& tag,
                                   const std::filesystem::path& path,
                                   uint32_t moduleVersion) {
  return "module " + tag + " (" + path.string() +
         ") is built for host services version " +
         std::to_string(moduleVersion) + "; this host provides version " +
         std::to_string(host::kHostServicesVersion);
}

Result<std::unique_ptr<ModuleLibrary>> ModuleLibrary::load(
    const std::filesystem::path& path, const std::string& tag) {
  if (tag.empty()) {
    return Status::error("module " + path.string() + " has no tag");
  }
  dlerror();
  // RTLD_NOW makes unresolved functions fail here instead of at a later call; RTLD_LOCAL keeps the
  // module's symbols out of the lookups of libraries loaded after it.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Status::error("cannot load module " + path.string() + ": " +
                         (why != nullptr ? why : "unknown error"));
  }
  const std::string symbol = "_INIT__" + tag;
  dlerror();
  void* routine = dlsym(handle, symbol.c_str());
  if (routine == nullptr) {
    dlclose(handle);
    return Status::error(missingStartupMessage(tag, path));
  }
  // A module from before versioning declares nothing: version 1.
  uint32_t moduleVersion = 1;
  dlerror();
  void* declared = dlsym(handle, host::kHostServicesVersionSymbol);
  if (declared != nullptr) {
    // The number is copied out because declared points into the library, which the mismatch branch
    // unloads before building its message.
    moduleVersion = *static_cast<const uint32_t*>(declared);
  }
  if (moduleVersion != host::kHostServicesVersion) {
    dlclose(handle);
    return Status::error(versionMismatchMessage(tag, path, moduleVersion));
  }
  return std::unique_ptr<ModuleLibrary>(new ModuleLibrary(
      handle, path, tag, reinterpret_cast<StartupRoutine>(routine)));
}

ModuleLibrary::~ModuleLibrary() {
  // Unloading invalidates the module's code and data, so no pointer into them may be used after
  // this.
  if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace bbs
