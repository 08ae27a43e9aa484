// torvs-ctl's reading of the module's replies and building of its requests.
//
// Pure functions, no I/O: they turn TAB-ended reply texts into tables and
// labelled lines, and flags into the add command's field list, so that they
// are tested without a host. A reply of the wrong shape is an error value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

// Fields of a TAB-ended reply: each field is followed by one TAB; text after
// the last TAB, if any, is one more field.
std::vector<std::string> tabFields(std::string_view reply);

// One mailing of the list reply, in the module's order of fields.
struct ListRow {
  std::string created, expires, userClass, userKey, topic, active, id;
};
// Seven fields per mailing; nothing (and *error) when the count is off.
std::optional<std::vector<ListRow>> parseList(std::string_view reply,
                                              std::string* error);
// Header line and one line per row: id, active, created, expires, class,
// key, topic, columns padded with blanks.
std::string formatList(const std::vector<ListRow>& rows);

// "Label: value" lines, the text last and as it is (CR line ends become
// LF); nothing when the reply has too few fields.
std::optional<std::string> formatDetail(std::string_view reply,
                                        std::string* error);
std::optional<std::string> formatDefaults(std::string_view reply,
                                          std::string* error);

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
std::optional<AddFields> fieldsFromDefaults(std::string_view reply,
                                            std::string* error);
// Starting values for an update from the get reply.
std::optional<AddFields> fieldsFromDetail(std::string_view reply,
                                          std::string* error);

// A number as the desktop client writes it: one leading blank when >= 0.
std::string numberField(long value);
// The leading-number rule: blanks, optional sign, digits; 0 without digits.
long leadingNumber(std::string_view text);
// "male" 0, "female" 1, "any" 2.
std::optional<long> parseSex(std::string_view word);
const char* sexName(long sex);
// LF and CRLF line ends to CR, as the module stores texts.
std::string toCrLines(std::string_view text);

// The 13 TAB-ended fields; nothing (and *error) when a field holds a TAB.
std::optional<std::string> addFieldList(const AddFields& fields,
                                        std::string* error);
// "sa:torvsh_add -1" or "sa:torvsh_add 131".
std::string addCommand(std::optional<std::int32_t> id);

// send-data's line: the status, a TAB, then the data as a signed 32-bit
// little-endian number when it is 4 bytes, else as text up to its NUL.
std::string statusLine(std::int16_t status, std::string_view data);

}  // namespace ctl
