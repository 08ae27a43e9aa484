/*
 * Checks which module files the loader accepts and how a host start reports what is wrong. Some
 * tests call ModuleLibrary::load directly; others prepare a TestRoot, open the host and call
 * startModules(). Problems with a module or its files surface in startModules(), while a missing
 * host.db already fails Host::open. Each start-up failure comes back as a Status whose message
 * names the file concerned.
 */
#include <gtest/gtest.h>

#include "bbshost/runtime/module_loader.h"
#include "host_runtime/root_fixture.h"

namespace bbs::testing {
namespace {

const fs::path kNoInit = fs::path(TORVS_TEST_MODULE_DIR) / "no_init_module.so";
const fs::path kTorvsh = fs::path(TORVS_MODULE_DIR) / "TORVSH.so";

TEST(ModuleLibrary, RefusesAModuleWithoutItsStartupRoutine) {
  // The tag passed in, not the file name, picks the symbol: "TORVSH" makes the loader look for
  // _INIT__TORVSH in no_init_module.so.
  auto library = ModuleLibrary::load(kNoInit, "TORVSH");
  ASSERT_FALSE(library.isOk());
  EXPECT_EQ(library.status().message(),
            "no start-up routine _INIT__TORVSH in " + kNoInit.string());
}

TEST(ModuleLibrary, FindsTheStartupRoutineByTagAndRefusesAMissingFile) {
  auto library = ModuleLibrary::load(kTorvsh, defaultModuleTag(kTorvsh));
  ASSERT_TRUE(library.isOk()) << library.status().message();
  EXPECT_EQ(library.value()->tag(), "TORVSH");
  EXPECT_NE(library.value()->startup(), nullptr);

  auto missing = ModuleLibrary::load("/nonexistent/X.so", "X");
  ASSERT_FALSE(missing.isOk());
  EXPECT_NE(
      missing.status().message().find("cannot load module /nonexistent/X.so"),
      std::string::npos);
}

TEST(HostStartup, RefusesToStartWhenAModuleLacksItsStartupRoutine) {
  TestRoot root;
  root.setModules("[module.TORVSH]\npath = " + kNoInit.string() +
                  "\ntag = TORVSH\n");
  auto host = root.open();
  ASSERT_NE(host, nullptr);
  Status status = host->startModules();
  ASSERT_FALSE(status.isOk());
  // The host hands on the loader's message unchanged. A start-up routine that ran and failed is
  // reported differently, with "start-up of module" and the tag.
  EXPECT_EQ(status.message(),
            "no start-up routine _INIT__TORVSH in " + kNoInit.string());
}

// A module built for another host services version never runs: the loader
// refuses it by name with both versions, and the host does not start.
TEST(ModuleLibrary, RefusesAModuleBuiltForAnotherInterfaceVersion) {
  struct Case {
    const char* file;
    const char* version;
  };
  // One file on each side of the host's version 4: both the older and the newer are refused, and a
  // module that states no version counts as 1.
  for (const Case& c :
       {Case{"unversioned_module.so", "1"}, Case{"future_module.so", "5"}}) {
    SCOPED_TRACE(c.file);
    const fs::path path = fs::path(TORVS_TEST_MODULE_DIR) / c.file;
    auto library = ModuleLibrary::load(path, "VERSIONED");
    ASSERT_FALSE(library.isOk());
    EXPECT_EQ(library.status().message(),
              "module VERSIONED (" + path.string() +
                  ") is built for host services version " + c.version +
                  "; this host provides version 4");

    TestRoot root;
    root.setModules("[module.VERSIONED]\npath = " + path.string() +
                    "\ntag = VERSIONED\n");
    auto host = root.open();
    ASSERT_NE(host, nullptr);
    Status status = host->startModules();
    ASSERT_FALSE(status.isOk());
    EXPECT_EQ(status.message(), library.status().message());
  }
}

TEST(HostStartup, MissingDataFileIsNamedAndTheHostRefusesToRun) {
  TestRoot root;
  // Removed before open(), which still succeeds: the host opens without looking for the module's
  // data file, and the loss shows only when the module starts.
  fs::remove(root.root() / "TORVSH.DAT");
  auto host = root.open();
  ASSERT_NE(host, nullptr);
  Status status = host->startModules();
  ASSERT_FALSE(status.isOk());
  EXPECT_NE(status.message().find("start-up of module TORVSH"),
            std::string::npos)
      << status.message();
  EXPECT_NE(status.message().find((root.root() / "TORVSH.DAT").string()),
            std::string::npos)
      << status.message();
  // Shutting down a half-started module must be harmless.
  host->shutdown();
}

TEST(HostStartup, MissingMessageFileIsNamed) {
  TestRoot root;
  fs::remove(root.root() / "TORVSH.MCV");
  auto host = root.open();
  ASSERT_NE(host, nullptr);
  Status status = host->startModules();
  ASSERT_FALSE(status.isOk());
  EXPECT_NE(status.message().find("TORVSH.MCV"), std::string::npos)
      << status.message();
}

TEST(HostStartup, StartsTorvshAndRegistersItsParts) {
  TestRoot root;
  auto host = root.open();
  ASSERT_NE(host, nullptr);
  Status status = host->startModules();
  ASSERT_TRUE(status.isOk()) << status.message();
  ASSERT_EQ(host->moduleCount(), 1u);
  const ModuleInfo& info = host->module(0);
  EXPECT_EQ(info.tag, "TORVSH");
  // Module numbers count from 1 while module() and the find functions use indexes from 0, so the
  // first module is number 1 at index 0.
  EXPECT_EQ(info.number, 1);
  EXPECT_EQ(info.description, "Targeted mass mailings");
  EXPECT_EQ(info.clientApp, "TORVSH");
  EXPECT_TRUE(info.hasSessionRoutine);
  // The lower-case name finds "TORVSH", so client app lookup ignores case. Comparing with an
  // optional keeps index 0 apart from "not found".
  EXPECT_EQ(host->findClientApp("torvsh"), std::optional<size_t>(0));
  EXPECT_EQ(host->findModule("TORVSH"), std::optional<size_t>(0));
  EXPECT_TRUE(fs::is_directory(root.root() / "TORVSH" / "DATA"));
}

TEST(HostOpen, RefusesARootWithoutConfigurationOrDatabase) {
  TestRoot root;
  fs::remove(root.root() / "host.db");
  HostOptions options;
  // Host::open is called directly because root.open() yields only a pointer, and the test needs
  // the Status. The missing database is an error; it is not created afresh.
  auto host = Host::open(root.root(), options);
  ASSERT_FALSE(host.isOk());
  EXPECT_NE(host.status().message().find("host.db"), std::string::npos);

  auto none = Host::open(root.dir() / "absent", HostOptions{});
  ASSERT_FALSE(none.isOk());
}

}  // namespace
}  // namespace bbs::testing
