/*
 * Turns reply texts into tables and labelled lines for the terminal. Dates come first: the
 * creation date gets its full year from the current one, and that year then anchors the expiry.
 * Raw fields are read and expanded before printable replaces them, and only then are columns
 * measured and joined. Nothing is kept between calls, and thisYear alone reads the clock; the
 * formatters take the year as an argument.
 */
#include "ctl_format.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "wire/frame.h"

namespace ctl {
namespace {

// These 128 years hold the endings 80 to 99 and 00 to 07 twice and the others once, so every
// two-digit year finds a match.
constexpr int kFirstHostYear = 1980, kLastHostYear = 2107;

// The length of the valid UTF-8 sequence of two to four bytes at i, or 0.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) {
    return static_cast<unsigned char>(text[i + k]);
  };
  const unsigned char lead = at(0);
  std::size_t n = 0;
  // Leads start at 0xc2 and the second byte is narrowed because the rest would be overlong forms
  // (after 0xe0 and 0xf0), surrogates (after 0xed) or code points above U+10FFFF (after 0xf4).
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The length is tested first, so a sequence cut off at the end of the text is not read past it.
  if (i + n > text.size() || at(1) < low || at(1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(k) < 0x80 || at(k) > 0xbf) return 0;
  return n;
}

struct ShortDate {
  std::string monthDay;  // "MM/DD/"
  int yy = 0;
};

// Checks the shape only, not the calendar: 06/15/24 gives 06/15/ and 24, and 99/99/24 would pass
// as well. Anything else, such as NEVER, yields nothing and the callers hand it back unchanged.
std::optional<ShortDate> shortDate(std::string_view text) {
  if (text.size() != 8 || text[2] != '/' || text[5] != '/') return std::nullopt;
  for (std::size_t i : {0, 1, 3, 4, 6, 7})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  return ShortDate{std::string(text.substr(0, 6)),
                   (text[6] - '0') * 10 + (text[7] - '0')};
}

// The first of the host's years ending in yy at or after `from`, else the
// last one before it.
int yearFrom(int yy, int from) {
  // Looking for 05 from 2006, 2005 is only remembered and 2105 returned; for 50 from 2060 no later
  // year exists, so 2050 stands.
  int last = 0;
  for (int year = kFirstHostYear; year <= kLastHostYear; ++year) {
    if (year % 100 != yy) continue;
    if (year >= from) return year;
    last = year;
  }
  return last;
}

// The last of the host's years ending in yy up to `until`, else the first.
int yearUntil(int yy, int until) {
  int found = 0;
  for (int year = kFirstHostYear; year <= kLastHostYear; ++year) {
    if (year % 100 != yy) continue;
    // The first match is taken even beyond until: 40 up to 2027 gives 2040, while 99 gives 1999
    // and not 2099.
    if (year <= until || found == 0) found = year;
    if (year > until) break;
  }
  return found;
}

std::string withYear(const ShortDate& d, int year) {
  return d.monthDay + std::to_string(year);
}

std::string lfLines(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\r', '\n');
  return out;
}

std::string labelled(
    const std::vector<std::pair<const char*, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [label, value] : rows)
    width = std::max(width, std::string_view(label).size());
  std::string out;
  for (const auto& [label, value] : rows) {
    out += label;
    out += ':';
    out.append(width + 1 - std::string_view(label).size(), ' ');
    out += value;
    out += '\n';
  }
  return out;
}

// Extra fields are let through. Callers index up to n - 1 only after this has passed, and error
// must point to a string, as it is written without a check.
bool enoughFields(const std::vector<std::string>& f, std::size_t n,
                  const char* what, std::string* error) {
  if (f.size() >= n) return true;
  *error = std::string(what) + " reply has " + std::to_string(f.size()) +
           " fields, expected " + std::to_string(n);
  return false;
}

}  // namespace

std::string printable(std::string_view text, bool keepLineEnds) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += c == '\n' && keepLineEnds ? '\n' : '?';
      ++i;
    } else if (c < 0x80) {
      out += text[i++];
    } else if (const std::size_t n = utf8Length(text, i); n == 0) {
      // A byte of no UTF-8 sequence: C1 controls act on 8-bit terminals.
      out += c <= 0x9f ? '?' : text[i];
      ++i;
    } else {
      // U+0080 to U+009F take two bytes in UTF-8, 0xc2 then the code itself, and become one
      // question mark. n is at least 2 here, so i + 1 exists.
      const bool c1 =
          c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
      if (c1)
        out += '?';
      else
        out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string createdInFull(std::string_view created, int thisYear) {
  auto d = shortDate(created);
  if (!d) return std::string(created);
  return withYear(*d, yearUntil(d->yy, thisYear + 1));
}

std::string expiryInFull(std::string_view expiry, int createdYear, long days) {
  auto d = shortDate(expiry);
  if (!d) return std::string(expiry);
  // Keeps the low 16 bits with their sign, so 40000 days count as -25536.
  const auto added = static_cast<std::int16_t>(days & 0xffff);
  // The expiry's year is this one or the next: the creation date's day in
  // its year is not counted.
  const double near = createdYear + added / 365.2425;
  // Created in 2024 with 400 days, near is about 2025.1 and the search starts at 2024, so 25 gives
  // 2025 and 26 gives 2026. Starting a year early allows for rounding and costs nothing, as equal
  // endings lie 100 years apart.
  return withYear(*d, yearFrom(d->yy, static_cast<int>(std::floor(near)) - 1));
}

std::string expiryInFull(std::string_view expiry, int createdYear) {
  auto d = shortDate(expiry);
  if (!d) return std::string(expiry);
  return withYear(*d, yearFrom(d->yy, createdYear));
}

// The 0 for a text such as NEVER makes the expiry search start before 1980, so the earliest
// fitting year is taken.
int yearOf(std::string_view date) {
  if (date.size() != 10 || date[2] != '/' || date[5] != '/') return 0;
  int year = 0;
  for (char c : date.substr(6)) {
    if (c < '0' || c > '9') return 0;
    year = year * 10 + (c - '0');
  }
  return year;
}

int thisYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

std::string formatList(const std::vector<ListRow>& rows, int thisYear) {
  std::vector<std::vector<std::string>> table = {
      {"ID", "ACTIVE", "CREATED", "EXPIRES", "CLASS", "KEY", "TOPIC"}};
  for (const ListRow& r : rows) {
    const std::string created = createdInFull(r.created, thisYear);
    table.push_back({printable(r.id), printable(r.active), printable(created),
                     printable(expiryInFull(r.expires, yearOf(created))),
                     printable(r.userClass), printable(r.userKey),
                     printable(r.topic)});
  }
  std::vector<std::size_t> width(7, 0);
  for (const auto& line : table)
    for (std::size_t c = 0; c < 7; ++c)
      width[c] = std::max(width[c], line[c].size());
  std::string out;
  for (const auto& line : table) {
    std::string row;
    for (std::size_t c = 0; c < 7; ++c) {
      row += line[c];
      if (c + 1 < 7) row.append(width[c] - line[c].size() + 2, ' ');
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += row + '\n';
  }
  return out;
}

std::optional<std::string> formatDetail(std::string_view reply, int thisYear,
                                        std::string* error) {
  auto f = tabFields(reply);
  if (!enoughFields(f, 16, "get", error)) return std::nullopt;
  const long sex = leadingNumber(f[9]);
  const std::string created = createdInFull(f[0], thisYear);
  const std::string expires =
      expiryInFull(f[1], yearOf(created), leadingNumber(f[10]));
  std::string active = f[5];
  if (active == "YES" && f[15].empty())
    active += std::string(" (") + kNoTextNote + ")";
  // CR has to become LF before printable, which would turn it into a question mark, and before the
  // loop below overwrites f[15].
  const std::string text = printable(lfLines(f[15]), true);
  for (std::string& field : f) field = printable(field);
  std::string out = labelled({
      {"Id", f[6]},
      {"Active", printable(active)},
      {"Created", printable(created)},
      {"Expires", printable(expires)},
      {"Class", f[2]},
      {"Key", f[3]},
      {"Topic", f[4]},
      {"Min age", f[7]},
      {"Max age", f[8]},
      {"Sex", std::string(sexName(sex)) + " (" + f[9] + ")"},
      {"Days active", f[10]},
      {"Receipt", f[11]},
      {"Distribution", f[12]},
      {"From", f[13]},
      {"Attachment", f[14]},
  });
  out += "Text:\n" + text;
  if (out.back() != '\n') out += '\n';
  return out;
}

std::optional<std::string> formatDefaults(std::string_view reply,
                                          std::string* error) {
  auto f = tabFields(reply);
  if (!enoughFields(f, 9, "defaults", error)) return std::nullopt;
  for (std::string& field : f) field = printable(field);
  return labelled({
      {"From", f[0]},
      {"Class", f[1]},
      {"Key", f[2]},
      {"Sex", std::string(sexName(leadingNumber(f[3]))) + " (" + f[3] + ")"},
      {"Min age", f[4]},
      {"Max age", f[5]},
      {"Days active", f[6]},
      {"Distribution", f[7]},
      {"Receipt", leadingNumber(f[8]) ? "YES" : "NO"},
  });
}

std::string statusLine(std::int16_t status, std::string_view data) {
  std::string out = std::to_string(status) + '\t';
  // Any four bytes count as a number: 83 00 00 00 gives 131, while OK with its NUL has three and
  // prints as OK.
  if (auto n = wire::int32FromData(data))
    out += std::to_string(*n);
  else
    out += data.substr(0, data.find('\0'));
  return out;
}

}  // namespace ctl
