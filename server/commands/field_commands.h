// The add command's field list and the addfile command's parameter, as the
// field-command routine reads them.
//
// Both take texts straight from a client request. Every text is read no
// further than its NUL and no further than the record field it lands in;
// a field longer than its record field is cut to the field's width,
// terminator included. Neither touches the store.
#pragma once

#include "interface/records.h"
#include "records/mailing_record.h"

namespace torvsh {

inline constexpr int kAddFieldCount = 13;

// Fills fields 0 to 12 of an add command into a cleared record (all but
// mailingId, createdDate and createdTime). Field 10's hold flag is applied
// as sent; the caller settles it against an attachment file already there.
void fillMailingFromFields(MailingRecord& record,
                           const host::FieldList* fields);

// Field 11 names a file, or nothing: false when its file-name part is "."
// or "..", which name no file.
bool attachmentFieldUsable(const host::FieldList* fields);

// An upload target is always formed from a mailing identifier, so only a
// plain decimal identifier (1 to 10 digits, at least 100, within 32 bits,
// nothing else) is accepted as one. False for anything else.
bool plainMailingId(const char* text, MailingId* id);

// The same plain decimal form, from 0 on: the identifier a listing page
// starts after. False for anything else.
bool plainListStart(const char* text, MailingId* id);

}  // namespace torvsh
