// Feeds arbitrary bytes to the add command as its command text and field
// list, on a fresh FakeHost per input, then reads the stored mailing back
// through the get and list commands. Checks that the module never misuses
// the host, that every stored text field ends within its width, and that
// every reply is TAB-ended text within the reply buffer.
//
// Input: byte 0 picks the reply buffer size and whether the command name
// is prefixed; the bytes up to the first newline are the command text (or
// its parameter); the rest is the field list, fields ending at each TAB.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/fake_host.h"
#include "support/test_accessor.h"
#include "torvsh.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <size_t N>
void checkTerminated(const char (&field)[N]) {
  check(std::memchr(field, '\0', N) != nullptr);
}

void checkStored(torvstest::FakeHost& host) {
  for (const auto& bytes : host.mailings().all()) {
    check(bytes.size() >= torvsh::kMailingFixedSize + 1 &&
          bytes.size() <= torvsh::kMailingBufferSize);
    torvsh::MailingRecord record{};
    std::memcpy(&record, bytes.data(), bytes.size());
    checkTerminated(record.fromUser);
    checkTerminated(record.topic);
    checkTerminated(record.distribution);
    checkTerminated(record.attachmentName);
    checkTerminated(record.userClass);
    checkTerminated(record.userKey);
    check(bytes.back() == '\0');
    for (uint8_t byte : record.reserved) check(byte == 0);
  }
}

void checkReplies(const torvstest::FakeHost& host) {
  for (const auto& reply : host.replies) {
    if (reply.kind != torvstest::Reply::Kind::kText) continue;
    check(reply.data.size() + 1 <= std::max<size_t>(host.maxMailTextValue, 1));
    check(reply.data.empty() || reply.data.back() == '\t');
  }
}

void serve(torvstest::FakeHost& host, const std::string& text,
           std::vector<std::string> fields) {
  host.request = {text, std::move(fields)};
  torvsh::fieldCommandRoutine(host.requestHandle(), 0, host.fieldsHandle());
}

void command(torvstest::FakeHost& host, const std::string& text) {
  host.request = {text, {}};
  torvsh::commandRoutine(0, host.requestHandle());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const size_t kReplySizes[] = {0, 1, 2, 8, 40, 120, 4000, 20000};
  const uint8_t control = data[0];
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  size_t newline = rest.find('\n');
  std::string text = rest.substr(0, newline);
  std::string list =
      newline == std::string::npos ? "" : rest.substr(newline + 1);
  if ((control & 0x08) == 0) text = "sa:torvsh_add " + text;
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab = list.find('\t'); tab != std::string::npos;
       tab = list.find('\t', start)) {
    fields.push_back(list.substr(start, tab - start));
    start = tab + 1;
  }
  if (start < list.size()) fields.push_back(list.substr(start));

  torvstest::FakeHost host;
  torvstest::ScopedTestHost installed(host);
  host.recordCalls = false;
  host.maxMailTextValue = kReplySizes[control & 0x07];
  torvsh::moduleStartup();
  if ((control & 0x10) != 0) host.writeFile("TORVSH\\DATA\\100.ATT", "x");
  const size_t blocks = host.liveBlocks();

  serve(host, text, fields);
  check(host.liveBlocks() == blocks);
  checkStored(host);

  command(host, "sa:torvsh_list");
  for (const auto& bytes : host.mailings().all()) {
    int32_t id;
    std::memcpy(&id, bytes.data() + 2, sizeof id);
    command(host, "sa:torvsh_get " + std::to_string(id));
  }
  checkReplies(host);
  check(host.misuse.empty());
  torvsh::shutdownRoutine();
  return 0;
}
