#include "ctl_format.h"

#include <algorithm>

#include "wire/frame.h"

namespace ctl {
namespace {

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

bool enoughFields(const std::vector<std::string>& f, std::size_t n,
                  const char* what, std::string* error) {
  if (f.size() >= n) return true;
  *error = std::string(what) + " reply has " + std::to_string(f.size()) +
           " fields, expected " + std::to_string(n);
  return false;
}

}  // namespace

std::vector<std::string> tabFields(std::string_view reply) {
  std::vector<std::string> out;
  while (!reply.empty()) {
    const std::size_t tab = reply.find('\t');
    out.emplace_back(reply.substr(0, tab));
    if (tab == std::string_view::npos) break;
    reply.remove_prefix(tab + 1);
  }
  return out;
}

std::optional<std::vector<ListRow>> parseList(std::string_view reply,
                                              std::string* error) {
  const auto f = tabFields(reply);
  if (f.size() % 7 != 0) {
    *error = "list reply has " + std::to_string(f.size()) +
             " fields, not seven per mailing";
    return std::nullopt;
  }
  std::vector<ListRow> rows;
  for (std::size_t i = 0; i < f.size(); i += 7)
    rows.push_back(
        {f[i], f[i + 1], f[i + 2], f[i + 3], f[i + 4], f[i + 5], f[i + 6]});
  return rows;
}

std::string formatList(const std::vector<ListRow>& rows) {
  std::vector<std::vector<std::string>> table = {
      {"ID", "ACTIVE", "CREATED", "EXPIRES", "CLASS", "KEY", "TOPIC"}};
  for (const ListRow& r : rows)
    table.push_back({r.id, r.active, r.created, r.expires, r.userClass,
                     r.userKey, r.topic});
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

std::optional<std::string> formatDetail(std::string_view reply,
                                        std::string* error) {
  const auto f = tabFields(reply);
  if (!enoughFields(f, 16, "get", error)) return std::nullopt;
  const long sex = leadingNumber(f[9]);
  std::string out = labelled({
      {"Id", f[6]},
      {"Active", f[5]},
      {"Created", f[0]},
      {"Expires", f[1]},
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
  out += "Text:\n" + lfLines(f[15]);
  if (out.back() != '\n') out += '\n';
  return out;
}

std::optional<std::string> formatDefaults(std::string_view reply,
                                          std::string* error) {
  const auto f = tabFields(reply);
  if (!enoughFields(f, 9, "defaults", error)) return std::nullopt;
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

std::optional<AddFields> fieldsFromDefaults(std::string_view reply,
                                            std::string* error) {
  const auto f = tabFields(reply);
  if (!enoughFields(f, 9, "defaults", error)) return std::nullopt;
  AddFields a;
  a.from = f[0];
  a.userClass = f[1];
  a.userKey = f[2];
  a.sex = leadingNumber(f[3]);
  a.minAge = leadingNumber(f[4]);
  a.maxAge = leadingNumber(f[5]);
  a.days = leadingNumber(f[6]);
  a.distribution = f[7];
  a.receipt = leadingNumber(f[8]) != 0;
  return a;
}

std::optional<AddFields> fieldsFromDetail(std::string_view reply,
                                          std::string* error) {
  const auto f = tabFields(reply);
  if (!enoughFields(f, 16, "get", error)) return std::nullopt;
  AddFields a;
  a.userClass = f[2];
  a.userKey = f[3];
  a.topic = f[4];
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

std::string numberField(long value) {
  return value >= 0 ? " " + std::to_string(value) : std::to_string(value);
}

long leadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+'))
    negative = text[i++] == '-';
  long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v > 100'000'000'000L) break;  // far beyond any field; stop growing
    v = v * 10 + (text[i] - '0');
  }
  return negative ? -v : v;
}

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
  return "unknown";
}

std::string toCrLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\n' ? '\r' : text[i];
  }
  return out;
}

std::optional<std::string> addFieldList(const AddFields& a,
                                        std::string* error) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"from", &a.from},
      {"topic", &a.topic},
      {"distribution", &a.distribution},
      {"class", &a.userClass},
      {"key", &a.userKey},
      {"attachment", &a.attachment},
      {"text", &a.text}};
  for (const auto& [name, value] : texts)
    if (value->find('\t') != std::string::npos) {
      *error = std::string(name) + " must not contain a TAB";
      return std::nullopt;
    }
  const std::string fields[] = {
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
  for (const std::string& f : fields) out += f + '\t';
  if (out.size() > wire::kMaxDataBlock) {
    *error = "the mailing is larger than " +
             std::to_string(wire::kMaxDataBlock) + " bytes";
    return std::nullopt;
  }
  return out;
}

std::string addCommand(std::optional<std::int32_t> id) {
  return "sa:torvsh_add " + (id ? std::to_string(*id) : std::string("-1"));
}

std::string statusLine(std::int16_t status, std::string_view data) {
  std::string out = std::to_string(status) + '\t';
  if (auto n = wire::int32FromData(data))
    out += std::to_string(*n);
  else
    out += data.substr(0, data.find('\0'));
  return out;
}

}  // namespace ctl
