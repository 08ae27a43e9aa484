/*
 * Tests the current account against a mailing's sex, class, key and age settings, all four of
 * which must pass. The account is whichever one the host has current, so it must be selected
 * before the call. An empty class or key sets no limit.
 */
#include "frame/module_state.h"
#include "torvsh.h"

namespace torvsh {

namespace {

char upperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

int matchesSex(const MailingRecord& record) {
  switch (record.sex) {
    case 0:
      return upperAscii(hs().userAccount().sex) == 'M' ? 1 : 0;
    case 1:
      return upperAscii(hs().userAccount().sex) == 'F' ? 1 : 0;
    case 2:
      return 1;
    // A value outside 0 to 2 matches nobody.
    default:
      return 0;
  }
}

int matchesClass(const MailingRecord& record) {
  if (record.userClass[0] == '\0') return 1;
  return hs().sameText(record.userClass, hs().userAccount().userClass) ? 1 : 0;
}

int matchesKey(const MailingRecord& record) {
  if (record.userKey[0] == '\0') return 1;
  return hs().userHasKey(record.userKey) ? 1 : 0;
}

int matchesAge(const MailingRecord& record) {
  // Only two zeros switch the test off: a minimum of 18 with a maximum of 0 matches nobody. Both
  // bounds are inclusive.
  if (record.minAge == 0 && record.maxAge == 0) return 1;
  const int16_t age = hs().userAccount().age;
  if (age < record.minAge) return 0;
  return age <= record.maxAge ? 1 : 0;
}

int matchesCriteria(const MailingRecord& record) {
  return matchesSex(record) && matchesClass(record) && matchesKey(record) &&
                 matchesAge(record)
             ? 1
             : 0;
}

}  // namespace torvsh
