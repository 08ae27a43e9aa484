/*
 * Translates between the host's TAB-separated text and the structs the clients work with. Replies
 * are split and their field count checked before a field is indexed; both readers of a single
 * mailing yield an AddFields, which addFieldList() turns into the add command's data. The same
 * struct can go through mailingWarnings(), which reports what the host would cut or what would
 * reach nobody but changes nothing. The remaining helpers convert sex codes and attachment names.
 */
#include "client/core/command_set.h"

#include <algorithm>
#include <cctype>

#include "client/core/reply_fields.h"
#include "wire/frame.h"

namespace core {
namespace {

Error tooFewFields(const std::vector<std::string>& f, std::size_t n,
                   const char* what) {
  return Error{std::string(what) + " reply has " + std::to_string(f.size()) +
               " fields, expected " + std::to_string(n)};
}

}  // namespace

Result<std::vector<ListRow>> parseList(std::string_view reply) {
  const auto f = tabFields(reply);
  // Only whole groups pass: 14 fields give two rows, 15 give an error.
  if (f.size() % kListFields != 0)
    return Error{"list reply has " + std::to_string(f.size()) +
                 " fields, not seven per mailing"};
  std::vector<ListRow> rows;
  for (std::size_t i = 0; i < f.size(); i += kListFields)
    rows.push_back(
        {f[i], f[i + 1], f[i + 2], f[i + 3], f[i + 4], f[i + 5], f[i + 6]});
  return rows;
}

std::optional<long> highestId(const std::vector<ListRow>& rows) {
  std::optional<long> best;
  for (const ListRow& r : rows) {
    // Skipped so that a blank identifier is not taken for a number; when all are blank the result
    // is nothing rather than 0.
    if (trimBlanks(r.id).empty()) continue;
    const long id = leadingNumber(r.id);
    if (!best || id > *best) best = id;
  }
  return best;
}

std::string listAfterCommand(long lastId) {
  return std::string(kListCommand) + " " + std::to_string(lastId);
}

// Only a shortage is an error, and fields past the ninth are ignored. Topic, hold, attachment and
// text keep their initial values, as this reply has no place for them.
Result<AddFields> fieldsFromDefaults(std::string_view reply) {
  const auto f = tabFields(reply);
  if (f.size() < kDefaultsFields) {
    return tooFewFields(f, kDefaultsFields, "defaults");
  }
  AddFields a;
  a.from = f[0];
  a.userClass = f[1];
  a.userKey = f[2];
  a.sex = leadingNumber(f[3]);
  a.minAge = leadingNumber(f[4]);
  a.maxAge = leadingNumber(f[5]);
  a.days = leadingNumber(f[6]);
  a.distribution = f[7];
  // This reply carries the receipt as a number, whereas the get reply carries it as a word.
  a.receipt = leadingNumber(f[8]) != 0;
  return a;
}

// Fields 0, 1 and 6 are not taken over, so the caller must keep the identifier itself for
// addCommand().
Result<AddFields> fieldsFromDetail(std::string_view reply) {
  const auto f = tabFields(reply);
  if (f.size() < kDetailFields) return tooFewFields(f, kDetailFields, "get");
  AddFields a;
  a.userClass = f[2];
  a.userKey = f[3];
  a.topic = f[4];
  // The flag is inverted: exactly "YES" means not held, and anything else, an empty field
  // included, means held.
  a.hold = f[5] != "YES";
  a.minAge = leadingNumber(f[7]);
  a.maxAge = leadingNumber(f[8]);
  a.sex = leadingNumber(f[9]);
  a.days = leadingNumber(f[10]);
  a.receipt = f[11] == "YES";
  a.distribution = f[12];
  a.from = f[13];
  a.attachment = f[14];
  a.text = f[15];
  return a;
}

// Texts are checked before the list is built, so the error can name the field at fault.
Result<std::string> addFieldList(const AddFields& a) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"from", &a.from},
      {"topic", &a.topic},
      {"distribution", &a.distribution},
      {"class", &a.userClass},
      {"key", &a.userKey},
      {"attachment", &a.attachment},
      {"text", &a.text}};
  for (const auto& [name, value] : texts)
    if (value->find('\t') != std::string::npos)
      return Error{std::string(name) + " must not contain a TAB"};
  // A field is known by its position alone, and this order is not that of the replies: the minimum
  // age is sixth here but eighth in the get reply.
  const std::string fields[kAddFields] = {
      a.from,
      a.topic,
      a.distribution,
      a.userClass,
      a.userKey,
      numberField(a.minAge),
      numberField(a.maxAge),
      numberField(a.sex),
      a.receipt ? "YES" : "NO",
      numberField(a.days),
      a.hold ? "YES" : "NO",
      a.attachment.empty() ? " " : a.attachment,
      a.text,
  };
  std::string out;
  // The last field gets its TAB too, and all 13 TABs count towards the size limit below.
  for (const std::string& f : fields) out += f + '\t';
  if (out.size() > wire::kMaxDataBlock)
    return Error{"the mailing is larger than " +
                 std::to_string(wire::kMaxDataBlock) + " bytes"};
  return out;
}

std::string addCommand(std::optional<std::int32_t> id) {
  return kAddCommand + (id ? std::to_string(*id) : std::string("-1"));
}

// The match is exact, so "Male" gives nothing.
std::optional<long> parseSex(std::string_view word) {
  if (word == "male") return 0;
  if (word == "female") return 1;
  if (word == "any") return 2;
  return std::nullopt;
}

const char* sexName(long sex) {
  switch (sex) {
    case 0:
      return "male";
    case 1:
      return "female";
    case 2:
      return "any";
  }
  // parseSex() does not accept this word, so an out-of-range code cannot make the round trip.
  return "unknown";
}

// For example "C:\Docs\catalogue.zip" gives the 13 characters "catalogue.zip", cut to
// "CATALOGUE.ZI". A path that ends in a separator gives an empty name.
std::string storedAttachmentName(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\:");
  std::string name(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (name.size() > 12) name.resize(12);
  // The cast to unsigned char is needed because toupper() is undefined for negative values, which
  // bytes above 127 can be.
  for (char& c : name)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

bool isEightDotThree(std::string_view name) {
  auto plain = [](std::string_view part, std::size_t most) {
    if (part.empty() || part.size() > most) return false;
    return std::none_of(part.begin(), part.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 32 || u == 127 || c == ' ' || c == '.' || c == '/' ||
             c == '\\' || c == ':' || c == '*' || c == '?';
    });
  };
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return plain(name, 8);
  // The split is at the first dot. "A.B.C" fails because its second part still holds a dot, and
  // "NAME." fails because that part is empty.
  return plain(name.substr(0, dot), 8) && plain(name.substr(dot + 1), 3);
}

}  // namespace core

namespace core {

std::vector<std::string> mailingWarnings(const AddFields& a) {
  std::vector<std::string> out;
  // Ages 0 to 0 give no warning; 30 to 0 takes the first branch and 30 to 20 the second.
  if (a.minAge > 0 && a.maxAge == 0)
    out.push_back("a minimum age of " + std::to_string(a.minAge) +
                  " with a maximum of 0 admits nobody");
  else if (a.maxAge > 0 && a.minAge > a.maxAge)
    out.push_back("the minimum age " + std::to_string(a.minAge) +
                  " is above the maximum " + std::to_string(a.maxAge) +
                  ": it admits nobody");
  if (a.sex < 0 || a.sex > 2)
    out.push_back("the sex value " + std::to_string(a.sex) +
                  " is outside 0 to 2: it admits nobody");
  const struct {
    const char* what;
    const std::string* text;
    std::size_t room;
  } texts[] = {{"sender", &a.from, kFromRoom},
               {"topic", &a.topic, kTopicRoom},
               {"distribution", &a.distribution, kDistributionRoom},
               {"class", &a.userClass, kClassRoom},
               {"key", &a.userKey, kKeyRoom},
               {"text", &a.text, kTextRoom}};
  for (const auto& t : texts) {
    if (t.text->size() <= t.room) continue;
    // Quotes at most 40 characters of what survives: a 60-character topic is cut to 50 and quoted
    // as its first 40 with dots, while a class is quoted with all 15 it keeps.
    std::string kept = t.text->substr(0, std::min<std::size_t>(t.room, 40));
    out.push_back("the " + std::string(t.what) + " will be cut to " +
                  std::to_string(t.room) + " characters (kept: \"" + kept +
                  (t.room > 40 ? "..." : "") + "\")");
  }
  // Only the file-name part is measured, so a long folder path alone gives no warning.
  const std::size_t cut = a.attachment.find_last_of("/\\:");
  const std::string name =
      cut == std::string::npos ? a.attachment : a.attachment.substr(cut + 1);
  if (name.size() > kAttachmentRoom)
    out.push_back("the attachment name " + name + " will be cut to \"" +
                  name.substr(0, kAttachmentRoom) + "\"");
  return out;
}

}  // namespace core
