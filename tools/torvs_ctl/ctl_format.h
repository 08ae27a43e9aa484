// torvs-ctl's reading of the module's replies and building of its requests.
//
// Pure functions, no I/O: they turn TAB-ended reply texts into tables and
// labelled lines, and flags into the add command's field list, so that they
// are tested without a host. A reply of the wrong shape is an error value.
// The reading and the field list are the shared command set's
// (client/core/command_set.h); this header keeps torvs-ctl's names for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/command_set.h"
#include "client/core/reply_fields.h"

namespace ctl {

using core::addCommand;
using core::AddFields;
using core::leadingNumber;
using core::ListRow;
using core::numberField;
using core::parseSex;
using core::sexName;
using core::tabFields;
using core::toCrLines;

// Seven fields per mailing; nothing (and *error) when the count is off.
inline std::optional<std::vector<ListRow>> parseList(std::string_view reply,
                                                     std::string* error) {
  return core::parseList(reply).take(error);
}
// Header line and one line per row: id, active, created, expires, class,
// key, topic, columns padded with blanks.
std::string formatList(const std::vector<ListRow>& rows);

// "Label: value" lines, the text last and as it is (CR line ends become
// LF); nothing when the reply has too few fields.
std::optional<std::string> formatDetail(std::string_view reply,
                                        std::string* error);
std::optional<std::string> formatDefaults(std::string_view reply,
                                          std::string* error);

// Starting values for a new mailing from the defaults reply.
inline std::optional<AddFields> fieldsFromDefaults(std::string_view reply,
                                                   std::string* error) {
  return core::fieldsFromDefaults(reply).take(error);
}
// Starting values for an update from the get reply.
inline std::optional<AddFields> fieldsFromDetail(std::string_view reply,
                                                 std::string* error) {
  return core::fieldsFromDetail(reply).take(error);
}

// The 13 TAB-ended fields; nothing (and *error) when a field holds a TAB.
inline std::optional<std::string> addFieldList(const AddFields& fields,
                                               std::string* error) {
  return core::addFieldList(fields).take(error);
}

// send-data's line: the status, a TAB, then the data as a signed 32-bit
// little-endian number when it is 4 bytes, else as text up to its NUL.
std::string statusLine(std::int16_t status, std::string_view data);

}  // namespace ctl
