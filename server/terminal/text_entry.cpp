#include <string>

#include "frame/module_state.h"
#include "names/attachment_name.h"
#include "terminal/terminal.h"
#include "torvsh.h"

namespace torvsh {

namespace {

// Activates and stores the mailing (prompt 25 goes out at once), then
// returns to the main menu without a buffer.
void activateAndStore(ChannelWork& work) {
  work.mailingBuffer->active = 1;
  saveMailing(*work.mailingBuffer, 1);
  releaseMailingBuffer(work);
  showMainMenu();
}

void backToModule() { hs().channelUser().moduleNumber = state().moduleNumber; }

}  // namespace

void startTextEntry(int16_t isNew) {
  MailingRecord& mailing = *terminalWork().mailingBuffer;
  hs().startTextEditor(kEditorTextLimit, mailing.text, kEditorTopicLimit,
                       mailing.topic, textEntryDone,
                       isNew != 0 ? kEditorModeNew : kEditorModeStored);
}

int16_t textEntryDone(int16_t code) {
  host::HostServices& h = hs();
  h.selectMessageFile(state().messageFile);
  backToModule();
  ChannelWork& work = terminalWork();
  if (work.mailingBuffer != nullptr) {
    if (work.editingExisting == 1) {
      if (code == host::kEditorSaved) saveMailing(*work.mailingBuffer, 1);
      showMailingMenu();
    } else if (code == host::kEditorSaved) {
      h.channelUser().substate = MenuState::askAttachment;
      h.formatPrompt(24);
    } else {
      // The header went to the store before the editor started; it stays
      // there, held and without text, until the nightly cleanup.
      const MailingId id = work.mailingBuffer->mailingId;
      if (id >= kFirstMailingId && mailingExists(id)) {
        h.formatPrompt(kLeftHeldPrompt, h.longToText(id));
      }
      releaseMailingBuffer(work);
      showMainMenu();
    }
  } else {
    showMainMenu();
  }
  h.sendPrompt(h.channelNumber());
  return 1;
}

void answerAttachment(ChannelWork& work) {
  host::HostServices& h = hs();
  const char* word = h.nextCommandWord();
  if (!h.sameText(word, "Y")) {
    activateAndStore(work);
    return;
  }
  char path[host::kTransferPathCapacity];
  h.copyBounded(path, attachmentPath(work.mailingBuffer->mailingId),
                sizeof path);
  const char* rest = h.restOfInput();
  h.startUpload(path, rest, uploadEvent);
}

int16_t uploadEvent(int16_t code) {
  host::HostServices& h = hs();
  h.selectMessageFile(state().messageFile);
  ChannelWork& work = terminalWork();
  // Events after the end of the upload find no mailing to act on.
  if (work.mailingBuffer == nullptr) return 0;
  MailingRecord& mailing = *work.mailingBuffer;
  switch (code) {
    case host::kUploadNamedFile: {
      // A longer name keeps its extension in an 8.3 form, as the clients
      // make it, instead of being cut after 12 characters.
      const char* name = h.transferFileName();
      const std::string shortName =
          names::shortAttachmentName(name != nullptr ? name : "");
      h.copyBounded(mailing.attachmentName, shortName.c_str(),
                    sizeof mailing.attachmentName);
      h.upperCase(mailing.attachmentName);
      [[fallthrough]];
    }
    case host::kUploadFile:
      h.copyBounded(h.transferFilePath(), attachmentPath(mailing.mailingId),
                    host::kTransferPathCapacity);
      return 1;
    case host::kUploadFailed:
      h.removeFile(attachmentPath(mailing.mailingId));
      return 0;
    case host::kUploadDone:
      if (mailing.attachmentName[0] != '\0') {
        const FieldText stored(mailing.attachmentName);
        h.formatPrompt(kStoredNamePrompt, stored.text);
        h.sendPrompt(h.channelNumber());
      }
      activateAndStore(work);
      backToModule();
      return 1;
    default:
      return 0;
  }
}

}  // namespace torvsh
