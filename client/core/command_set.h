// The TORVSH command set as the clients speak it: the command texts, the
// reading of the list, get and defaults replies, and the add command's
// field list. torvs-ctl and TORVS101 both build on it.
//
// Pure functions, no I/O and no widgets. A reply of the wrong shape, or a
// field that cannot travel in the add command, is an Error naming what is
// wrong; nothing here throws or crashes on any input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/error.h"
#include "names/attachment_name.h"

namespace core {

// Command texts; the ones ending in a blank take the identifier right after.
inline constexpr const char* kListCommand = "sa:torvsh_list";
inline constexpr const char* kGetCommand = "sa:torvsh_get ";
inline constexpr const char* kDelCommand = "sa:torvsh_del ";
inline constexpr const char* kTrueDelCommand = "sa:torvsh_truedel ";
inline constexpr const char* kAddCommand = "sa:torvsh_add ";
inline constexpr const char* kDefaultsCommand = "sa(c=p):torvsh_defaults";
inline constexpr const char* kAddFileCommand = "saf:torvsh_addfile ";

// Field counts of the composite replies and of the add command.
inline constexpr std::size_t kListFields = 7;
inline constexpr std::size_t kDetailFields = 16;
inline constexpr std::size_t kDefaultsFields = 9;
inline constexpr std::size_t kAddFields = 13;

// One mailing of the list reply, in the module's order of fields.
struct ListRow {
  std::string created, expires, userClass, userKey, topic, active, id;
};
// Seven fields per mailing; an Error when the count is off.
Result<std::vector<ListRow>> parseList(std::string_view reply);
// The highest identifier of the rows (nothing when no row has one).
std::optional<long> highestId(const std::vector<ListRow>& rows);
// "sa:torvsh_list 131": the mailings after 131, for a listing that did not
// fit one reply.
std::string listAfterCommand(long lastId);

// The fields of a mailing as the add command takes them.
struct AddFields {
  std::string from, topic, distribution, userClass, userKey;
  long minAge = 0, maxAge = 0;
  long sex = 2;  // 0 male, 1 female, 2 any
  bool receipt = false;
  long days = 0;
  bool hold = false;
  std::string attachment;  // local path or stored name; empty = none
  std::string text;        // lines ended by CR
};
// Starting values for a new mailing from the defaults reply.
Result<AddFields> fieldsFromDefaults(std::string_view reply);
// Starting values for an update from the get reply.
Result<AddFields> fieldsFromDetail(std::string_view reply);

// The 13 TAB-ended fields: numbers with numberField, an empty attachment as
// one blank. An Error when a text holds a TAB (it would shift every later
// field) or the list is larger than a command's data block.
Result<std::string> addFieldList(const AddFields& fields);
// "sa:torvsh_add -1" or "sa:torvsh_add 131".
std::string addCommand(std::optional<std::int32_t> id);

// "male" 0, "female" 1, "any" 2.
std::optional<long> parseSex(std::string_view word);
const char* sexName(long sex);

// The attachment name the module keeps for a client's path: its file-name
// part (after the last '/', '\' or ':'), as the host stores it, at most 12
// characters (an 8.3 name) in upper case, the way recipients see it.
std::string storedAttachmentName(std::string_view path);
// True when the name is a DOS 8.3 name: 1 to 8 characters, optionally a dot
// and 1 to 3 more, none of them blank, a path separator, '*', '?' or a
// control character.
bool isEightDotThree(std::string_view name);

// The room the module's record has for each text of a mailing; longer
// texts are cut to it when stored.
inline constexpr std::size_t kFromRoom = 255, kTopicRoom = 50,
                             kDistributionRoom = 56, kClassRoom = 15,
                             kKeyRoom = 15,
                             kAttachmentRoom = names::kAttachmentRoom,
                             kTextRoom = 15000;

// The attachment name the tools send for a local path: its file-name part
// when that fits the record's 12 characters, else an 8.3 form that keeps
// the extension ("catalogue.zip" gives "CATALO~1.ZIP"). The module makes
// the same name of a file uploaded at the terminal.
using names::shortAttachmentName;

// What would make a mailing reach nobody or arrive damaged, one sentence
// each (a minimum age with a maximum of 0, a minimum above the maximum, a
// sex outside 0 to 2, a text longer than its room, saying what is kept);
// empty when nothing is wrong. The attachment is taken as it will be sent.
std::vector<std::string> mailingWarnings(const AddFields& fields);

}  // namespace core
