// Feeds arbitrary bytes to the add command as its command text and field
// list, on the real host on a fresh root per input, then reads the stored
// mailing back through the get and list commands. Checks that the module
// never misuses the host (a restore without a selection, a free of a block
// it does not hold, a block left over), that every stored text field ends
// within its width, and that every reply is TAB-ended text within the
// reply buffer.
//
// The module's code is linked into this program; the host loads
// module_proxy.so (tests/support), whose start-up routine calls back into
// it. The proxy and TORVSH.so's message and definition files are found
// beside this program's build directory.
//
// Input: byte 0 picks the reply buffer size and whether the command name
// is prefixed; the bytes up to the first newline are the command text (or
// its parameter); the rest is the field list, fields ending at each TAB.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bbshost/cli/cli.h"
#include "bbshost/runtime/client_call.h"
#include "bbshost/runtime/host.h"
#include "bbshost/store/keyed_file.h"
#include "support/host_wrapper.h"
#include "support/test_accessor.h"
#include "torvsh.h"

namespace fs = std::filesystem;

extern "C" __attribute__((visibility("default"))) void torvstest_startModule() {
  _INIT__TORVSH();
}

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <size_t N>
void checkTerminated(const char (&field)[N]) {
  check(std::memchr(field, '\0', N) != nullptr);
}

// Between the module and the host: makes the maximum mail text the input's
// reply buffer size (also below what an operator may configure) and keeps
// the module's blocks and data-file selections.
class FuzzHost : public torvstest::HostWrapper {
 public:
  FuzzHost(host::HostServices& target, size_t maxMailText)
      : HostWrapper(target), maxMailText_(maxMailText) {}
  size_t maxMailText() override {
    HostWrapper::maxMailText();
    return maxMailText_;
  }
  void* allocBlock(size_t size, const char* purpose) override {
    void* block = HostWrapper::allocBlock(size, purpose);
    blocks.insert(block);
    return block;
  }
  void freeBlock(void* block) override {
    if (block != nullptr) check(blocks.erase(block) == 1);
    HostWrapper::freeBlock(block);
  }
  void selectDataFile(host::DataFileHandle file) override {
    ++selections;
    HostWrapper::selectDataFile(file);
  }
  void restoreDataFile() override {
    check(selections > 0);
    --selections;
    HostWrapper::restoreDataFile();
  }
  std::set<void*> blocks;
  int selections = 0;

 private:
  size_t maxMailText_;
};

// A request as the client/server service hands it over; keeps the texts
// of its text replies.
class FuzzCall final : public bbs::ClientCall {
 public:
  FuzzCall(std::string text, std::vector<std::string> fields,
           const bbs::Account& account, std::vector<std::string>& texts)
      : text_(std::move(text)),
        fields_(std::move(fields)),
        account_(account),
        texts_(texts) {}
  std::string_view requestText() const override { return text_; }
  size_t fieldCount() const override { return fields_.size(); }
  std::string_view field(size_t i) const override { return fields_.at(i); }
  const bbs::Account* account() const override { return &account_; }
  host::ClientSession& session() override { return session_; }
  void replyText(std::string_view text) override { texts_.emplace_back(text); }
  void replyStatus(int16_t, std::string_view) override {}
  void reject() override {}
  void acceptUpload(const fs::path&) override {}
  int transferOutcome() const override { return 1; }

 private:
  std::string text_;
  std::vector<std::string> fields_;
  const bbs::Account& account_;
  std::vector<std::string>& texts_;
  host::ClientSession session_{0};
};

fs::path buildDirectory() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path();
}

// Every stored mailing, in identifier order.
std::vector<std::vector<uint8_t>> storedMailings(const fs::path& root) {
  std::vector<std::vector<uint8_t>> records;
  auto file = bbs::KeyedFile::open((root / "TORVSH.DAT").string(), nullptr);
  check(file.isOk());
  auto found = file.value()->read(0, nullptr, bbs::KeyedFile::KeyOp::lowest);
  while (found.isOk() && found.value()) {
    records.push_back(file.value()->current());
    int32_t id;
    std::memcpy(&id, records.back().data() + 2, sizeof id);
    found = file.value()->read(0, &id, bbs::KeyedFile::KeyOp::greater);
  }
  check(found.isOk());
  return records;
}

void checkStored(const std::vector<std::vector<uint8_t>>& mailings) {
  for (const auto& bytes : mailings) {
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

void checkReplies(const std::vector<std::string>& texts, size_t maxMailText) {
  for (const std::string& text : texts) {
    check(text.size() + 1 <= std::max<size_t>(maxMailText, 1));
    check(text.empty() || text.back() == '\t');
  }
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
  const size_t maxMailText = kReplySizes[control & 0x07];

  // A fresh root: the module and the host's maximum mail text.
  std::string pattern = (fs::temp_directory_path() / "fuzz-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr);
  const fs::path dir = pattern;
  const fs::path root = dir / "root";
  const fs::path build = buildDirectory();
  check(bbs::initRoot(root, build / "modules" / "TORVSH.so").isOk());
  std::ofstream(root / bbs::kConfigFileName, std::ios::trunc)
      << "[host]\nnightly_time = 03:00\nmax_mail_text = "
      << std::max<size_t>(maxMailText, 256) << "\n\n[module.TORVSH]\npath = "
      << (build / "test_modules" / "module_proxy.so").string()
      << "\ntag = TORVSH\n";
  {
    bbs::HostOptions options;
    options.passwordCost = bbs::PasswordCost::minimum;
    options.fatal = [](const std::string&) { std::abort(); };
    auto opened = bbs::Host::open(root, std::move(options));
    check(opened.isOk());
    bbs::Host& host = *opened.value();
    FuzzHost services(host.services(), maxMailText);
    torvstest::ScopedTestHost installed(services);
    check(host.startModules().isOk());
    if ((control & 0x10) != 0) {
      std::ofstream(root / "TORVSH" / "DATA" / "100.ATT") << "x";
    }
    const size_t blocks = services.blocks.size();
    bbs::Account op;
    op.userId = "SYSOP";
    op.keys = {"SYSOP"};
    std::vector<std::string> texts;

    FuzzCall add(text, fields, op, texts);
    host.runClientRoutine(add, 0, bbs::ClientRoutine::fieldCommand);
    host.runUntilIdle();
    check(services.blocks.size() == blocks);
    check(host.commitWrites().isOk());
    const auto mailings = storedMailings(root);
    checkStored(mailings);

    FuzzCall listing("sa:torvsh_list", {}, op, texts);
    host.runClientRoutine(listing, 0, bbs::ClientRoutine::command);
    for (const auto& bytes : mailings) {
      int32_t id;
      std::memcpy(&id, bytes.data() + 2, sizeof id);
      FuzzCall get("sa:torvsh_get " + std::to_string(id), {}, op, texts);
      host.runClientRoutine(get, 0, bbs::ClientRoutine::command);
    }
    host.runUntilIdle();
    checkReplies(texts, maxMailText);
    check(services.selections == 0);
    check(host.shutdown().isOk());
    check(services.blocks.empty());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
