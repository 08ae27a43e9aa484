/*
 * Turns the texts of a client request into a mailing record and into checked identifiers. Fields
 * are taken by position, and a missing one counts as an empty text. The two identifier checks
 * share one digit parser and differ only in the lowest value they accept.
 */
#include "commands/field_commands.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {
namespace {

constexpr size_t kMaxIdDigits = 10;

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

const char* field(const host::FieldList* fields, int16_t position) {
  return orEmpty(hs().requestField(fields, position));
}

template <size_t N>
void copyCut(char (&dest)[N], const char* source) {
  // Bytes after the terminator keep their old contents, which is why the record must arrive
  // cleared.
  size_t length = strnlen(source, N - 1);
  std::memcpy(dest, source, length);
  dest[length] = '\0';
}

// The client sends one blank for "no attachment", so blanks around the
// file name are not part of it.
void storeAttachmentName(MailingRecord& record, const char* path) {
  // Leading blanks go before the width is measured and trailing ones after the cut, so a name cut
  // just behind a blank does not end in one. " PIC.GIF " becomes "PIC.GIF", and a single blank
  // becomes the empty name.
  const char* name = orEmpty(hs().fileNamePart(path));
  while (*name == ' ') ++name;
  constexpr size_t kWidth = sizeof(record.attachmentName);
  size_t length = strnlen(name, kWidth - 1);
  while (length > 0 && name[length - 1] == ' ') --length;
  std::memcpy(record.attachmentName, name, length);
  record.attachmentName[length] = '\0';
}

int16_t low16(int32_t value) { return static_cast<int16_t>(value); }

}  // namespace

void fillMailingFromFields(MailingRecord& record,
                           const host::FieldList* fields) {
  copyCut(record.fromUser, field(fields, 0));
  copyCut(record.topic, field(fields, 1));
  copyCut(record.distribution, field(fields, 2));
  copyCut(record.userClass, field(fields, 3));
  copyCut(record.userKey, field(fields, 4));
  record.minAge = low16(readDecimal(field(fields, 5)));
  record.maxAge = low16(readDecimal(field(fields, 6)));
  record.sex = low16(readDecimal(field(fields, 7)));
  record.returnReceipt = hs().sameText(field(fields, 8), "YES") ? 1 : 0;
  record.daysActive = readDecimal(field(fields, 9));
  // The sense is reversed against field 8: YES means hold and stores 0, while any other text, an
  // empty one included, stores 1.
  record.active = hs().sameText(field(fields, 10), "YES") ? 0 : 1;
  storeAttachmentName(record, field(fields, 11));
  copyCut(record.text, field(fields, 12));
}

bool attachmentFieldUsable(const host::FieldList* fields) {
  // Blanks are trimmed as in storeAttachmentName, so the name judged is the name that would be
  // stored: " .. " is refused, and a single blank passes as no attachment.
  const char* path = field(fields, 11);
  const char* name = orEmpty(hs().fileNamePart(path));
  std::string_view trimmed(name);
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  return trimmed != "." && trimmed != "..";
}

namespace {

bool plainDecimalFrom(const char* text, int64_t lowest, MailingId* id) {
  if (text == nullptr) return false;
  // Looking one character past the limit tells an eleven-digit text from a ten-digit one without
  // reading the rest.
  size_t length = strnlen(text, kMaxIdDigits + 1);
  if (length == 0 || length > kMaxIdDigits) return false;
  // Ten digits can reach 9999999999, which needs more than 32 bits, so the range is tested on the
  // wide value: 2147483647 passes and 2147483648 is refused. On failure *id is left unchanged.
  int64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  if (value < lowest || value > INT32_MAX) return false;
  *id = static_cast<MailingId>(value);
  return true;
}

}  // namespace

bool plainMailingId(const char* text, MailingId* id) {
  return plainDecimalFrom(text, kFirstMailingId, id);
}

bool plainListStart(const char* text, MailingId* id) {
  return plainDecimalFrom(text, 0, id);
}

}  // namespace torvsh
