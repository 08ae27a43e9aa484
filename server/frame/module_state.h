// Module-wide state of TORVSH, written by start-up and read everywhere.
//
// Everything here lives from _INIT__TORVSH to the end of the process. The
// two buffers (scanRecord, replyBuffer) and the two mark buffers are used
// only within one host call.
#pragma once

#include <cstdint>

#include "interface/host_services.h"
#include "records/mailing_record.h"
#include "records/user_mark.h"

namespace torvsh {

struct ModuleState {
  int16_t moduleNumber = -1;
  host::MessageFileHandle messageFile = 0;
  host::DataFileHandle dataFile = 0;
  MailingRecord* scanRecord = nullptr;
  char* replyBuffer = nullptr;  // maxMailText bytes
  int16_t formAreaSize = 0;

  const char* defaultFrom = "";
  const char* defaultClass = "";
  const char* defaultKey = "";
  int16_t defaultSex = 2;
  int16_t defaultMinAge = 0;
  int16_t defaultMaxAge = 0;
  int32_t defaultDays = 0;
  const char* defaultDistribution = "";
  int16_t defaultReceipt = 0;

  UserMark counterRecord{};
  UserMark markScratch{};

  host::ModuleDescriptor moduleDescriptor{};
  host::ClientAppDescriptor clientAppDescriptor{};
};

ModuleState& state();

inline host::HostServices& hs() { return host::hostServices(); }

}  // namespace torvsh
