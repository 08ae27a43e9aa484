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

std::string statusLine(std::int16_t status, std::string_view data) {
  std::string out = std::to_string(status) + '\t';
  if (auto n = wire::int32FromData(data))
    out += std::to_string(*n);
  else
    out += data.substr(0, data.find('\0'));
  return out;
}

}  // namespace ctl
