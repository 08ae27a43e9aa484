/*
 * Hooks the module into its host. The exported entry point runs moduleStartup, which fills the
 * shared ModuleState with handles, buffers and option defaults and gives the host the routines it
 * calls later. The descriptors are filled before the two registrations that pass them on.
 * shutdownRoutine closes the data file and frees both buffers.
 */
#include <cstring>

#include "frame/channel_work.h"
#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {

// SEX lists its alternatives in another order than kSexChoices, so a position in one is not a
// position in the other.
const char* const kHeaderFormTemplate =
    "CLASS KEY SEX(ALT=N/A ALT=FEMALE ALT=MALE MULTICHOICE) AGE1 AGE2 DAYS "
    "FROM RECEIPT DIST DONE(ALT=SAVE ALT=QUIT MULTICHOICE)";

namespace {

const char* const kSexChoices[] = {"MALE", "FEMALE", "N/A"};

void fillDescriptors(ModuleState& s, const char* description) {
  host::ModuleDescriptor& module = s.moduleDescriptor;
  module = host::ModuleDescriptor{};
  // Stopping one byte short cuts a long description but leaves the cleared last byte as its NUL.
  const size_t length = strnlen(description, sizeof module.description - 1);
  std::memcpy(module.description, description, length);
  module.logonRoutine = logonRoutine;
  module.inputRoutine = inputRoutine;
  module.statusRoutine = statusRoutine;
  module.nightlyRoutine = nightlyRoutine;
  module.shutdownRoutine = shutdownRoutine;

  host::ClientAppDescriptor& app = s.clientAppDescriptor;
  app = host::ClientAppDescriptor{};
  std::memcpy(app.name, kModuleTag, std::strlen(kModuleTag));
  app.commandRoutine = commandRoutine;
  app.fieldCommandRoutine = fieldCommandRoutine;
  app.uploadDoneRoutine = uploadDoneRoutine;
  app.uploadResultRoutine = uploadResultRoutine;
}

}  // namespace

void moduleStartup() {
  ModuleState& s = state();
  host::HostServices& h = hs();

  h.makeDirectory("TORVSH\\DATA");
  fillDescriptors(s, h.moduleDescription("TORVSH.MDF"));
  h.registerClientApp(s.clientAppDescriptor);
  s.moduleNumber = h.registerModule(s.moduleDescriptor);
  s.messageFile = h.openMessageFile("TORVSH.MCV");
  s.scanRecord = static_cast<MailingRecord*>(
      h.allocBlock(kMailingBufferSize, "TORVSH scan record"));

  // The option readers work on the current message file, so they come after openMessageFile.
  s.defaultFrom = h.textOption(4);
  s.defaultClass = h.textOption(5);
  s.defaultKey = h.textOption(6);
  // Positions count from 1, stored codes from 0: FEMALE is the second choice, so 2 - 1 stores 1,
  // as in MailingRecord::sex.
  s.defaultSex = static_cast<int16_t>(h.choiceOption(7, kSexChoices, 3) - 1);
  s.defaultMinAge = h.numberOption(8, 0, 99);
  s.defaultMaxAge = h.numberOption(9, 0, 200);
  s.defaultDays = static_cast<int32_t>(h.numberOption(10, 0, 360));
  s.defaultDistribution = h.textOption(11);
  s.defaultReceipt = h.yesNoOption(12);

  s.dataFile = h.openDataFile("TORVSH.DAT", kDataFileMaxRecord);
  h.declareChannelArea(channelAreaSize(h.maxMailText()));
  h.startupStep(8);
  s.replyBuffer =
      static_cast<char*>(h.allocBlock(h.maxMailText(), "TORVSH reply buffer"));
  s.formAreaSize = h.prepareForm(16, kHeaderFormTemplate, 0);
  h.declareCallbackArea(callbackAreaSize());
  h.registerSessionCallback(callbackRoutine);
}

void shutdownRoutine() {
  ModuleState& s = state();
  host::HostServices& h = hs();
  h.closeDataFile(s.dataFile);
  // Released too, so that a host which unloads modules gets its memory back.
  h.freeBlock(s.scanRecord);
  // The state object outlives this call, so no pointer to a freed block stays in it.
  s.scanRecord = nullptr;
  h.freeBlock(s.replyBuffer);
  s.replyBuffer = nullptr;
}

}  // namespace torvsh

TORVS_HOST_SERVICES_VERSION();

extern "C" void _INIT__TORVSH() { torvsh::moduleStartup(); }
