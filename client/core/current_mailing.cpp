/*
 * Turns host replies into the client's mailing record, header defaults and list rows, and the
 * record back into the add command's fields, with no window involved. Fields are read by position,
 * and a short reply gives empty values instead of the error that the command_set readers return.
 * ListPaging keeps state between calls: send command(), hand the reply to take(), and repeat while
 * it returns true.
 */
#include "client/core/current_mailing.h"

#include <algorithm>
#include <limits>

#include "client/core/command_set.h"
#include "client/core/reply_fields.h"

namespace core {

// Clamped before narrowing, since a bare cast would wrap: 40000 becomes 32767, not -25536.
std::int16_t numberOf(std::string_view text) {
  const long v = leadingNumber(text);
  return static_cast<std::int16_t>(
      std::clamp<long>(v, std::numeric_limits<std::int16_t>::min(),
                       std::numeric_limits<std::int16_t>::max()));
}

std::optional<std::string> numberWarning(std::string_view what,
                                         std::string_view typed) {
  const std::string t = trimBlanks(typed);
  if (t.empty()) return std::nullopt;
  // The index where digits must begin, past an optional sign; a sign alone then fails the length
  // test below.
  const std::size_t digits = t[0] == '-' || t[0] == '+' ? 1 : 0;
  const bool plain =
      t.size() > digits &&
      t.find_first_not_of("0123456789", digits) == std::string::npos;
  const std::int16_t stored = numberOf(t);
  // Both halves matter: "12abc" is not plain although a number can be read from it, and "40000" is
  // plain but is stored as 32767.
  if (plain && leadingNumber(t) == stored) return std::nullopt;
  const std::string head = "the " + std::string(what) + " \"" + t + "\" ";
  const std::string tail = "it is stored as " + std::to_string(stored);
  if (plain) return head + "is out of range: " + tail;
  return head + "is not a number: " + tail;
}

// loadedAttachment is left alone. The caller has to set it to the name just read, or
// attachmentChanged() will take a stored name for a newly chosen file.
void fillFromDetail(CurrentMailing& m, std::string_view reply) {
  m.userClass = fieldOf(reply, 2);
  m.userKey = fieldOf(reply, 3);
  m.topic = fieldOf(reply, 4);
  m.idText = fieldOf(reply, 6);
  m.minAge = numberOf(fieldOf(reply, 7));
  m.maxAge = numberOf(fieldOf(reply, 8));
  m.sex = numberOf(fieldOf(reply, 9));
  m.daysActive = numberOf(fieldOf(reply, 10));
  m.returnReceipt = trimBlanks(fieldOf(reply, 11)) == "YES";
  m.distribution = fieldOf(reply, 12);
  m.fromUser = fieldOf(reply, 13);
  m.attachmentName = fieldOf(reply, 14);
  m.text = fieldOf(reply, 15);
}

HeaderDefaults defaultsOf(std::string_view reply) {
  HeaderDefaults d;
  d.fromUser = fieldOf(reply, 0);
  d.userClass = fieldOf(reply, 1);
  d.userKey = fieldOf(reply, 2);
  d.sex = numberOf(trimBlanks(fieldOf(reply, 3)));
  d.minAge = trimBlanks(fieldOf(reply, 4));
  d.maxAge = trimBlanks(fieldOf(reply, 5));
  d.daysActive = trimBlanks(fieldOf(reply, 6));
  d.distribution = trimBlanks(fieldOf(reply, 7));
  d.receipt = trimBlanks(fieldOf(reply, 8)) != "0";
  return d;
}

std::vector<ListEntry> listEntries(std::string_view reply) {
  std::vector<ListEntry> out;
  if (reply.empty()) return out;
  const std::size_t count = fieldCount(reply);
  auto orBlank = [](std::string s) { return s.empty() ? " " : s; };
  // A group that has merely begun is still read: with 8 fields a second one starts at index 7, and
  // its missing fields count as empty.
  for (std::size_t i = 0; i + 1 <= count; i += kListFields) {
    std::string date = fieldOf(reply, i);
    if (date.empty()) continue;
    ListEntry e;
    const std::string id = fieldOf(reply, i + 6);
    // The live flag, field 5 of the reply, is left out of the row, which moves the identifier from
    // position 6 to 5, where rowId() looks for it.
    e.row = date + '\t' + fieldOf(reply, i + 1) + '\t' +
            orBlank(fieldOf(reply, i + 2)) + '\t' +
            orBlank(fieldOf(reply, i + 3)) + '\t' +
            orBlank(fieldOf(reply, i + 4)) + '\t' + orBlank(id);
    e.live = trimBlanks(fieldOf(reply, i + 5)) == "YES";
    e.id = leadingNumber(id);
    out.push_back(std::move(e));
  }
  return out;
}

std::string rowId(std::string_view row) { return trimBlanks(fieldOf(row, 5)); }

// If the first reply brings 130 and 131, the next command asks for what follows 131. Should the
// host then send 130 and 131 again, both are dropped and the paging ends with two entries.
bool ListPaging::take(std::string_view reply) {
  std::vector<ListEntry> got = listEntries(reply);
  if (last_) {
    std::erase_if(got, [&](const ListEntry& e) { return e.id <= *last_; });
    if (got.empty()) return false;
  } else if (got.empty()) {
    return false;
  }
  // Starting from the lowest long lets the first reply set the mark whatever its identifiers are.
  // The maximum is taken over all rows, so they need not arrive in order.
  long highest = last_.value_or(std::numeric_limits<long>::min());
  for (ListEntry& e : got) {
    highest = std::max(highest, e.id);
    entries_.push_back(std::move(e));
  }
  last_ = highest;
  command_ = listAfterCommand(highest);
  return true;
}

AddFields addFieldsOf(const CurrentMailing& m) {
  AddFields a;
  a.from = m.fromUser;
  a.topic = m.topic;
  a.distribution = m.distribution;
  a.userClass = m.userClass;
  a.userKey = m.userKey;
  a.minAge = m.minAge;
  a.maxAge = m.maxAge;
  a.sex = m.sex;
  a.receipt = m.returnReceipt;
  a.days = m.daysActive;
  // Trimmed first, because a record without an attachment may hold a single blank as its name.
  const bool attached = !trimBlanks(m.attachmentName).empty();
  a.hold = attached;
  // A newly chosen file travels under the name the record will hold, the
  // same 8.3 form torvs-ctl gives it; a name shown as stored stays as it is.
  a.attachment = attached && attachmentChanged(m)
                     ? shortAttachmentName(trimBlanks(m.attachmentName))
                     : m.attachmentName;
  a.text = m.text;
  return a;
}

Result<std::string> saveFields(CurrentMailing& m) {
  const bool attached = !m.attachmentName.empty();
  if (!attached) m.attachmentName = " ";
  AddFields a = addFieldsOf(m);
  a.hold = attached;
  return addFieldList(a);
}

// Blanks are ignored on both sides, so an empty name and a single blank count as the same and call
// for no upload.
bool attachmentChanged(const CurrentMailing& m) {
  return trimBlanks(m.attachmentName) != trimBlanks(m.loadedAttachment);
}

}  // namespace core
