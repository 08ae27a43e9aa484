// The management client's record of the mailing being worked on, and the
// window-free halves of its list, header and text windows: the list rows
// built from list replies (with paging past a reply that did not hold every
// mailing), the record filled from a get reply or the defaults, and the add
// command's field list built from the record.
//
// Pure, single-threaded values; the windows own the one CurrentMailing of
// the program and call these functions on the GUI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/command_set.h"
#include "client/core/error.h"

namespace core {

enum class HeaderOutcome : std::int16_t { saved = 1, notSaved = 2 };

struct CurrentMailing {
  std::string idText = "-1";
  std::string fromUser, topic, distribution, userClass, userKey;
  std::int16_t minAge = 0, maxAge = 0, sex = 0, daysActive = 0;
  bool returnReceipt = false;
  std::string attachmentName;
  std::string loadedAttachment;
  std::string text;  // lines ended by CR alone
  bool isExisting = false;
  HeaderOutcome headerOutcome = HeaderOutcome::notSaved;
};

// A number typed into a window, read with the leading-number rule and held
// within the 16 bits of the record (larger values stop at the bounds).
std::int16_t numberOf(std::string_view text);
// Why a number typed into a window is not stored as typed, naming `what`
// ("the maximum age \"abc\" is not a number: it is stored as 0"); nothing
// when it is blank (read as 0) or a plain whole number within the record's
// 16 bits.
std::optional<std::string> numberWarning(std::string_view what,
                                         std::string_view typed);

// Fills the record from a get reply (an empty or short reply gives empty
// fields and zeros, as a refused get does).
void fillFromDetail(CurrentMailing& m, std::string_view reply);

// The header window's starting values for a new mailing, from the defaults
// reply: sender, class and key as sent; the ages, days and distribution
// with surrounding blanks removed; an empty reply gives empty texts, sex 0
// and the receipt asked for.
struct HeaderDefaults {
  std::string fromUser, userClass, userKey;
  int sex = 0;
  std::string minAge, maxAge, daysActive, distribution;
  bool receipt = true;
};
HeaderDefaults defaultsOf(std::string_view reply);

// One row of the list window: date, expiry, class, key, topic and
// identifier joined by TAB (empty ones as one blank), and whether it is live.
struct ListEntry {
  std::string row;
  bool live = false;
  long id = 0;
};
// The rows of one list reply in the reply's order; groups whose first field
// is empty are passed over.
std::vector<ListEntry> listEntries(std::string_view reply);
// The identifier (field 5) of a row, surrounding blanks removed.
std::string rowId(std::string_view row);

// Collects the whole listing: the list command first, then, while a reply
// brings identifiers above the last one seen, "sa:torvsh_list LAST" for the
// mailings after it. A reply that is empty (refused) or brings nothing new
// ends it and adds nothing, so a host that ignores the parameter and sends
// the same listing again changes nothing.
class ListPaging {
 public:
  const std::string& command() const { return command_; }
  // Takes the reply to command(); true when another command should follow.
  bool take(std::string_view reply);
  const std::vector<ListEntry>& entries() const { return entries_; }

 private:
  std::string command_ = "sa:torvsh_list";
  std::vector<ListEntry> entries_;
  std::optional<long> last_;
};

// The record as the add command's fields: the attachment flag is set (the
// mailing is held until its file is in) when the record names one. A newly
// chosen attachment (a local path) is sent as shortAttachmentName gives it;
// a name shown as stored stays as it is.
AddFields addFieldsOf(const CurrentMailing& m);

// The save of the header window, from step 4 on, without the file check:
// the attachment flag is "YES" when the record names an attachment, else
// "NO" and the name becomes one blank. A newly chosen attachment (a local
// path) is sent as shortAttachmentName gives it; the record keeps the path.
// Result: the add command's 13 fields; an Error when a field holds a TAB.
Result<std::string> saveFields(CurrentMailing& m);
// Whether the attachment must be checked on disk and uploaded afresh: the
// record names one that differs from the one shown when it was opened.
bool attachmentChanged(const CurrentMailing& m);

}  // namespace core
