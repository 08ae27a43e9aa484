// LEDGER: a module that keeps two data files and a directory of its own,
// declared in LEDGER.MDF beside it, to show that `bbshost init` lays out
// whatever a module declares. At start-up it opens both files and stores
// its opening entry in LEDGER.DAT, once: number 1, name "OPENING", year
// 2024 (ledger_entry.h).
#include <cstring>

#include "interface/host_services.h"
#include "modules/ledger_entry.h"

namespace {

host::HostServices& hs() { return host::hostServices(); }

host::ModuleDescriptor descriptor;

}  // namespace

TORVS_HOST_SERVICES_VERSION();

extern "C" __attribute__((visibility("default"))) void _INIT__LEDGER() {
  std::memset(&descriptor, 0, sizeof descriptor);
  std::strncpy(descriptor.description, hs().moduleDescription("LEDGER.MDF"),
               sizeof descriptor.description - 1);
  hs().registerModule(descriptor);
  host::DataFileHandle ledger =
      hs().openDataFile("LEDGER.DAT", sizeof(LedgerEntry));
  hs().openDataFile("LEDGER\\BOOKS\\YEAR.DAT", 64);

  LedgerEntry opening{};
  opening.number = 1;
  std::strcpy(opening.name, "OPENING");
  opening.year = 2024;
  hs().selectDataFile(ledger);
  if (!hs().keyExists(&opening.number, 0, host::kKeyOnlyEqual)) {
    hs().insertRecord(&opening, sizeof opening);
  }
  hs().restoreDataFile();
}
