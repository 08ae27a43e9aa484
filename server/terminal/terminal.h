// The terminal sysop menu: the input routine's menus and listing, the header
// form, the text editor hand-over and the attachment upload.
//
// Everything here runs on the host's thread inside a routine the host called
// for one channel, with that channel's ChannelWork current. The menu keeps
// its state in the channel's substate (MenuState). The channel owns
// work.mailingBuffer (one kMailingBufferSize block) from the moment the menu
// allocates it on S or on a picked identifier until releaseMailingBuffer;
// while the form, the editor or the upload has the channel the buffer is
// theirs, and their completion routines bring the channel back to the menu.
// A buffer still held when the caller hangs up is freed by the host with
// the channel's other blocks; the next entry into the module starts from
// MenuState::entry, which forgets the stale pointer. Nothing here reports a
// failure to its caller: what the user should know is a prompt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/channel_work.h"
#include "interface/host_services.h"
#include "records/mailing_record.h"

namespace torvsh {

// Values of the channel substate while the user is in the menu.
namespace MenuState {
inline constexpr int16_t entry = 0;
inline constexpr int16_t mainMenu = 15;
inline constexpr int16_t askMailing = 20;
inline constexpr int16_t mailingMenu = 22;
inline constexpr int16_t askAttachment = 24;
}  // namespace MenuState

// Fields of the header form, numbered in template order.
namespace HeaderField {
inline constexpr int16_t userClass = 0;
inline constexpr int16_t userKey = 1;
inline constexpr int16_t sex = 2;
inline constexpr int16_t minAge = 3;
inline constexpr int16_t maxAge = 4;
inline constexpr int16_t days = 5;
inline constexpr int16_t from = 6;
inline constexpr int16_t receipt = 7;
inline constexpr int16_t distribution = 8;
}  // namespace HeaderField

inline constexpr const char* kHeaderFormTitle = "Send / Edit a Message Header";
inline constexpr int16_t kHeaderScreenMessage = 16;
inline constexpr const char* kAgeRefusal =
    "The minum age must not be large then the maximum age!";
inline constexpr const char* kReceiptRefusal =
    "The message must be from you to receive a return receipt!";
inline constexpr int16_t kFieldRefused = host::kFormRefused;
inline constexpr size_t kEditorTextLimit = 15000;
inline constexpr size_t kEditorTopicLimit = 51;
// A new mailing's text: the topic is required (and the editor's 0x04).
inline constexpr int16_t kEditorModeNew = 12;
static_assert((kEditorModeNew & host::kEditorTopicRequired) != 0);
inline constexpr int16_t kEditorModeStored = 0;
// Prompts beyond the menu's own: what a sysop is told after an upload, a
// switch, a refile, an abandoned new text and a word that is no number.
// The name recipients get an uploaded file under; its one argument.
inline constexpr int16_t kStoredNamePrompt = 28;
// After a switch: live now; held now (and what becomes of it); live but
// without a text, so nobody gets it yet.
inline constexpr int16_t kLiveNowPrompt = 29;
inline constexpr int16_t kHeldNowPrompt = 30;
inline constexpr int16_t kLiveWithoutTextPrompt = 31;
// After a refile: the new identifier.
inline constexpr int16_t kNewNumberPrompt = 32;
// A new mailing's text abandoned: its identifier, stored held without text.
inline constexpr int16_t kLeftHeldPrompt = 33;
// At the question for a mailing: the word that is not a number.
inline constexpr int16_t kNotANumberPrompt = 34;

// A record text field copied out with its NUL, however the field was
// filled: a field written by a client may use every byte of its width.
template <size_t N>
struct FieldText {
  explicit FieldText(const char (&field)[N]) {
    const size_t length = strnlen(field, N);
    std::memcpy(text, field, length);
    text[length] = '\0';
  }
  char text[N + 1];
};

ChannelWork& terminalWork();
void releaseMailingBuffer(ChannelWork& work);

// Menus (menus.cpp).
void showMainMenu();
void showMailingMenu();
// 1 when at least one mailing was listed, 0 for an empty store.
int listMailings();
void showListingLine(const MailingRecord& record);
void editHeader();

// Header form (header_form.cpp).
void startHeaderForm(int16_t isNew);
int16_t checkHeaderField(int16_t field, const char* answer);
void headerFormDone(int16_t saved);
int16_t answerIsYes(int16_t field);
int16_t answerNumber(int16_t field);

// Text and attachment (text_entry.cpp).
void startTextEntry(int16_t isNew);
int16_t textEntryDone(int16_t code);
// One pass of the menu at askAttachment.
void answerAttachment(ChannelWork& work);
int16_t uploadEvent(int16_t code);

}  // namespace torvsh
