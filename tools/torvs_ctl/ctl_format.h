// torvs-ctl's reading of the module's replies and building of its requests.
//
// Pure functions, no I/O: they turn TAB-ended reply texts into tables and
// labelled lines, and flags into the add command's field list, so that they
// are tested without a host. A reply of the wrong shape is an error value.
// The tables never pass a stored control character on to the terminal (see
// printable), and show the host's two-digit years in full (see fullYear).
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
// What the tables add to "YES" for a mailing that is live but has no text:
// the delivery passes over it, as the audience preview and the explainer
// say.
inline constexpr const char* kNoTextNote = "not delivered: no text";

// The text with every control character (C0, DEL and C1, the latter also
// as UTF-8) shown as '?', so that a stored escape sequence cannot reach the
// operator's terminal; LF is kept when keepLineEnds. Other bytes, valid
// UTF-8 or not, stay as they are.
std::string printable(std::string_view text, bool keepLineEnds = false);

// Dates: the host writes "MM/DD/YY" for its years 1980 to 2107, so a
// two-digit year stands for one or two of them. These give "MM/DD/YYYY";
// any other text ("NEVER") comes back as it is.
// A creation date: the latest fitting year up to thisYear + 1 (a mailing
// is not made in the future; the host's clock may be a day ahead).
std::string createdInFull(std::string_view created, int thisYear);
// An expiry, the creation date plus days (the low 16 bits, signed, as the
// module adds them), with the creation year known.
std::string expiryInFull(std::string_view expiry, int createdYear, long days);
// An expiry whose days are not known (the list): the first fitting year
// from the creation year on, else the last one before it.
std::string expiryInFull(std::string_view expiry, int createdYear);
// The four-digit year of such a text, or 0.
int yearOf(std::string_view date);
// The local calendar year now.
int thisYear();

// Header line and one line per row: id, active, created, expires, class,
// key, topic, columns padded with blanks; dates in full (thisYear tells
// the creation years' century).
std::string formatList(const std::vector<ListRow>& rows, int thisYear);

// "Label: value" lines, the text last (CR line ends become LF); nothing
// when the reply has too few fields. Active is followed by kNoTextNote when
// the mailing is live without a text.
std::optional<std::string> formatDetail(std::string_view reply, int thisYear,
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
