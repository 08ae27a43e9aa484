// The record of the LEDGER test module's LEDGER.DAT, as LEDGER.MDF
// declares it: key 0 the number, key 1 the name and the year.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct LedgerEntry {
  int32_t number;
  char name[20];
  int16_t year;
};
#pragma pack(pop)

static_assert(sizeof(LedgerEntry) == 26);
static_assert(offsetof(LedgerEntry, name) == 4);
static_assert(offsetof(LedgerEntry, year) == 24);
