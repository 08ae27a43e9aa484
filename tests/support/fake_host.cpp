/*
 * Implements the host's calls in memory, so that module code can run against state a test sets up
 * and inspects afterwards. Host calls log their name through note(), work on the channel or
 * callback session chosen by serveChannel() or serveCallback(), and leave their effects in plain
 * containers. Calls made wrongly add a line to misuse and mostly go on with a harmless result.
 * Message files and data files each have a current selection with a stack behind it, so select and
 * restore calls must pair up. DOS-style paths are mapped below a temporary directory that lives as
 * long as the object.
 */
#include "support/fake_host.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace torvstest {

namespace {

std::string upperAscii(std::string text) {
  for (char& c : text) {
    // toupper is undefined for negative values, and plain char may be signed, so the byte goes
    // through unsigned char.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string vformat(const char* format, va_list args) {
  // The first vsnprintf only measures and uses up its argument list, so it gets a copy and args
  // stays fresh for the real pass. An empty result or a format error both give an empty string.
  va_list copy;
  va_copy(copy, args);
  int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return std::string();
  // One byte more than the text, because vsnprintf also writes a terminating NUL; the resize below
  // drops it again.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(length));
  return text;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int32_t daysFromCivil(int32_t y, int32_t m, int32_t d) {
  // Years are counted from March, which puts the leap day at the end of the year. For 1970-01-01,
  // y becomes 1969, era 4, yoe 369, mp 10, doy 306 and doe 135080; then 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const int32_t era = (y >= 0 ? y : y - 399) / 400;
  const int32_t yoe = y - era * 400;
  const int32_t mp = (m + 9) % 12;
  const int32_t doy = (153 * mp + 2) / 5 + d - 1;
  const int32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil(), by the same March-based years. Day 0 gives era 4, doe 135080,
// yoe 369, doy 306 and mp 10, so the date is January 1, and the year is 369 + 1600 + 1 = 1970
// because January belongs to the March year before.
void civilFromDays(int32_t z, int32_t& y, int32_t& m, int32_t& d) {
  z += 719468;
  const int32_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int32_t doe = z - era * 146097;
  const int32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int32_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

// The key layout follows from the name alone. The user database has two text segments covering
// bytes 0 to 54; other files have a 32-bit number in bytes 2 to 5. The name must already be in
// upper case, as dataFile() passes it.
std::vector<KeySegment> keyForName(const std::string& upperName) {
  if (upperName == FakeHost::kUserDatabaseName) {
    return {{0, 30, KeySegment::Type::kTextNoCase},
            {30, 25, KeySegment::Type::kTextNoCase}};
  }
  return {{2, 4, KeySegment::Type::kInt32}};
}

// Sort form of one key segment's bytes.
void appendSegmentKey(std::string& out, const uint8_t* bytes,
                      const KeySegment& segment) {
  // Makes plain string comparison order signed numbers correctly. Flipping the top bit puts
  // negatives below positives, and the high byte goes first: -1 becomes 7F FF FF FF, 0 becomes 80
  // 00 00 00 and 1 becomes 80 00 00 01. memcpy is used since the bytes may be unaligned.
  if (segment.type == KeySegment::Type::kInt32) {
    uint32_t value = 0;
    std::memcpy(&value, bytes, 4);
    value ^= 0x80000000u;
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    return;
  }
  // Text counts up to its NUL or the full segment width. What follows the NUL is replaced by
  // zeros, so leftover bytes in a record do not affect its key, and the fixed width keeps the next
  // segment aligned.
  size_t i = 0;
  for (; i < segment.length && bytes[i] != 0; ++i) {
    out.push_back(static_cast<char>(std::toupper(bytes[i])));
  }
  out.append(segment.length - i, '\0');
}

}  // namespace

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  // Names that differ only in case compare as equivalent, so an ordered container using this holds
  // one entry for them.
  return upperAscii(a) < upperAscii(b);
}

// ---------------------------------------------------------------- KeyedFile

KeyedFile::KeyedFile(std::string fileName, std::vector<KeySegment> keyDef,
                     int maxLength)
    : name(std::move(fileName)),
      key(std::move(keyDef)),
      maxRecordLength(maxLength) {}

// The number of bytes a record must have for its key to be read: 55 with the user database layout,
// 6 with the single number.
size_t KeyedFile::keyExtent() const {
  size_t extent = 0;
  for (const KeySegment& s : key)
    extent = std::max(extent, s.offset + s.length);
  return extent;
}

// Segments are picked from their offsets within the record, and the record must hold at least
// keyExtent() bytes. The result is the map key, in the same form keyOfValue() builds.
std::string KeyedFile::keyOfRecord(const void* record) const {
  std::string out;
  const auto* bytes = static_cast<const uint8_t*>(record);
  for (const KeySegment& s : key) appendSegmentKey(out, bytes + s.offset, s);
  return out;
}

// A key value holds its segments back to back, without the record's other bytes. For the 32-bit
// key the number is at byte 0 here but at byte 2 in a record; both give the same sort form.
std::string KeyedFile::keyOfValue(const void* keyValue) const {
  std::string out;
  const auto* bytes = static_cast<const uint8_t*>(keyValue);
  size_t at = 0;
  for (const KeySegment& s : key) {
    appendSegmentKey(out, bytes + at, s);
    at += s.length;
  }
  return out;
}

// Stores a record directly, replacing one with the same key. Unlike insertRecord(), it checks
// neither the length limit nor duplicates and changes no counters or current record.
void KeyedFile::put(const void* record, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(record);
  Bytes copy(bytes, bytes + length);
  // Short records are padded with zeros, since keyOfRecord() would otherwise read past their end.
  if (copy.size() < keyExtent()) copy.resize(keyExtent(), 0);
  records[keyOfRecord(copy.data())] = std::move(copy);
}

// The pointer refers to the stored record, so it stays valid only until that record is erased.
const KeyedFile::Bytes* KeyedFile::find(const void* keyValue) const {
  auto it = records.find(keyOfValue(keyValue));
  return it == records.end() ? nullptr : &it->second;
}

// Fits a file whose key is one 32-bit segment; the four bytes of value are the whole key value.
const KeyedFile::Bytes* KeyedFile::findInt32(int32_t value) const {
  return find(&value);
}

// Builds the packed key value find() expects. Each text is cut to its segment's width or padded
// with zeros, so with the user database layout the second text starts at byte 30 whatever the
// length of the first.
const KeyedFile::Bytes* KeyedFile::findTexts(const std::string& first,
                                             const std::string& second) const {
  std::vector<char> value;
  size_t at = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    const std::string& text = i == 0 ? first : second;
    value.resize(at + key[i].length, '\0');
    std::memcpy(value.data() + at, text.data(),
                std::min(text.size(), key[i].length));
    at += key[i].length;
  }
  return find(value.data());
}

// Copies the records out in key order, so later changes to the file do not reach the result.
std::vector<KeyedFile::Bytes> KeyedFile::all() const {
  std::vector<Bytes> out;
  for (const auto& entry : records) out.push_back(entry.second);
  return out;
}

// ---------------------------------------------------------------- FakeHost

FakeHost::FakeHost() {
  // mkdtemp writes the chosen name over the X's, so it needs a buffer it can change.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "fakehost-XXXXXX").string();
  if (char* made = ::mkdtemp(pattern.data())) {
    root_ = made;
  } else {
    std::fprintf(stderr, "FakeHost: no temporary directory\n");
    std::abort();
  }
  // The two sets fill different entry numbers, 4 to 12 and 14 to 34, so neither overwrites the
  // other.
  useDefaultOptions();
  useTracePrompts();
}

FakeHost::~FakeHost() {
  // Blocks the module never gave back are still in blocks_ and are released here. The error_code
  // form of remove_all reports a failed cleanup without throwing, which a destructor must not do.
  for (auto& entry : blocks_) std::free(entry.first);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// Seven bits of years since 1980, four of month, five of day. 2024-03-15 is 44 * 512 + 3 * 32 + 15
// = 22639. Years after 2107 do not fit and wrap.
uint16_t FakeHost::packDate(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) & 0x7F) << 9 |
                               (month & 0x0F) << 5 | (day & 0x1F));
}

// Five bits of hours, six of minutes, five of seconds halved, so odd seconds are lost: 13:45:31
// becomes 13 * 2048 + 45 * 32 + 15 = 28079, the same as 13:45:30.
uint16_t FakeHost::packTime(int hours, int minutes, int seconds) {
  return static_cast<uint16_t>((hours & 0x1F) << 11 | (minutes & 0x3F) << 5 |
                               ((seconds / 2) & 0x1F));
}

void FakeHost::useDefaultOptions() {
  messages.set(4, "SYSOP");
  messages.set(5, "");
  messages.set(6, "");
  messages.set(7, "N/A");
  messages.set(8, "0");
  messages.set(9, "0");
  messages.set(10, "30");
  messages.set(11, "ALL");
  messages.set(12, "NO");
}

// Replaces prompt texts by their number and arguments, so output shows which prompt was sent and
// with what. Number 14 becomes "<14>", 21 becomes "<21:%s>", and 19 has seven %s parted by bars.
// The counts must match the texts the module passes, as formatTexts() reports a conversion without
// a text.
void FakeHost::useTracePrompts() {
  static const std::pair<int16_t, int> kPrompts[] = {
      {14, 0}, {15, 0}, {16, 0}, {17, 0}, {18, 0}, {19, 7}, {20, 0},
      {21, 1}, {22, 7}, {23, 0}, {24, 0}, {25, 0}, {26, 0}, {27, 0},
      {28, 1}, {29, 0}, {30, 0}, {31, 0}, {32, 1}, {33, 1}, {34, 1}};
  for (const auto& [number, arguments] : kPrompts) {
    std::string text = "<" + std::to_string(number);
    for (int i = 0; i < arguments; ++i) text += i == 0 ? ":%s" : "|%s";
    messages.set(number, text + ">");
  }
}

// Finds a file by name in any case and creates it, closed and empty, on first mention. A test can
// therefore fill a file before the module opens it.
KeyedFile& FakeHost::dataFile(const std::string& name) {
  std::string upper = upperAscii(name);
  auto it = files_.find(upper);
  if (it == files_.end()) {
    it =
        files_.emplace(upper, KeyedFile(upper, keyForName(upper), 16000)).first;
    // A file's handle is its position in this list plus 1, so names are only appended; removing or
    // reordering them would make handles point at other files.
    dataFileNames.push_back(upper);
  }
  return it->second;
}

const std::string& FakeHost::dataFileName(host::DataFileHandle handle) const {
  // The reference returned must outlive the call, hence the static. Callers take the empty name as
  // the sign of an unknown handle.
  static const std::string kNone;
  if (handle < 1 || static_cast<size_t>(handle) > dataFileNames.size()) {
    return kNone;
  }
  return dataFileNames[static_cast<size_t>(handle) - 1];
}

FakeChannel& FakeHost::channel(int16_t number) { return channels[number]; }

FakeCallback& FakeHost::callback(int index) { return callbacks[index]; }

void FakeHost::serveChannel(int16_t number) {
  // Leaving callback mode matters: while callbackNo is 0 or more, currentUser() answers with the
  // callback's user. The last line creates the channel's entry if it is new.
  channelNo = number;
  callbackNo = -1;
  channel(number);
}

// channelNo stays as it was, so calls that use the current channel still reach the channel served
// before.
void FakeHost::serveCallback(int index) {
  callbackNo = index;
  callback(index);
}

FakeUser& FakeHost::currentUser() {
  if (callbackNo >= 0) return callback(callbackNo).user;
  return currentChannel().user;
}

// Acts on whoever is being served, so serveChannel() or serveCallback() comes first. The account
// is reset before filling, which clears fields set earlier, but the user's keys stay. Texts too
// long for their fields are cut.
void FakeHost::setUser(const char* userId, uint8_t age, char sex,
                       const char* userClass) {
  host::UserAccount& account = currentUser().account;
  account = host::UserAccount{};
  std::snprintf(account.userId, sizeof account.userId, "%s", userId);
  account.age = age;
  account.sex = sex;
  std::snprintf(account.userClass, sizeof account.userClass, "%s", userClass);
}

void FakeHost::setInput(const std::string& line) {
  currentChannel().input = line;
  currentChannel().inputPosition = 0;
}

// Turns a DOS-style path into one below root_: "DATA\A.TXT" becomes root_/DATA/A.TXT. A null,
// empty or absolute path, or one with a ".." component, gives an empty path, which callers treat
// as a failure. Only whole components count, so a name such as "a..b" is accepted.
std::filesystem::path FakeHost::mapPath(const char* dosPath) const {
  std::string relative = dosPath == nullptr ? "" : dosPath;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  std::filesystem::path path(relative);
  if (relative.empty() || path.is_absolute()) return {};
  for (const auto& part : path) {
    if (part == "..") return {};
  }
  return root_ / path;
}

std::filesystem::path FakeHost::hostPath(const std::string& dosPath) const {
  return mapPath(dosPath.c_str());
}

void FakeHost::writeFile(const std::string& dosPath,
                         const std::string& content) {
  std::filesystem::path path = hostPath(dosPath);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// No value means the path was refused or the file could not be opened; a file without content
// gives an empty string.
std::optional<std::string> FakeHost::readFile(
    const std::string& dosPath) const {
  std::filesystem::path path = hostPath(dosPath);
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::optional<size_t> FakeHost::blockSize(const void* block) const {
  // The map's key type is a non-const pointer; the cast is only for the lookup and the block is
  // not written.
  auto it = blocks_.find(const_cast<void*>(block));
  if (it == blocks_.end()) return std::nullopt;
  return it->second.size;
}

// Lists the blocks from allocBlock() that freeBlock() has not taken back, so an empty list means
// everything was released.
std::vector<std::string> FakeHost::liveBlockPurposes() const {
  std::vector<std::string> out;
  for (const auto& entry : blocks_) out.push_back(entry.second.purpose);
  return out;
}

const host::ClientRequest* FakeHost::requestHandle() const {
  // The module gets the address of the test's own request as an opaque handle. Host calls compare
  // it with this value to recognise the request and read the members of request directly, not
  // through the handle.
  return reinterpret_cast<const host::ClientRequest*>(&request);
}

const host::FieldList* FakeHost::fieldsHandle() const {
  return reinterpret_cast<const host::FieldList*>(&request.fields);
}

// Names are those given to note(), which can differ from the method's: formatPromptTexts() is
// logged as "formatPrompt" and auditEntryV() as "auditEntry". Calls made while recordCalls is off
// are not counted.
int FakeHost::count(const std::string& operation) const {
  return static_cast<int>(
      std::count(callLog.begin(), callLog.end(), operation));
}

void FakeHost::note(const char* operation) {
  if (recordCalls) callLog.emplace_back(operation);
}

// Gives a returned text a home without the caller having to free it. The pointer holds until
// kRingSize further calls of keep() come round to the same slot, so module code must copy a text
// it needs for longer.
const char* FakeHost::keep(std::string text) {
  std::string& slot = ring_[ringNext_];
  ringNext_ = (ringNext_ + 1) % kRingSize;
  slot = std::move(text);
  return slot.c_str();
}

// --- Registration ---

int16_t FakeHost::registerModule(const host::ModuleDescriptor& descriptor) {
  note("registerModule");
  moduleDescriptor = descriptor;
  return moduleNumberValue;
}

void FakeHost::registerClientApp(const host::ClientAppDescriptor& descriptor) {
  note("registerClientApp");
  clientAppDescriptor = descriptor;
}

void FakeHost::registerSessionCallback(host::SessionRoutine routine) {
  note("registerSessionCallback");
  sessionRoutine = routine;
}

// Only the size is stored; each channel's area is made when channelArea() first needs it.
void FakeHost::declareChannelArea(size_t bytes) {
  note("declareChannelArea");
  channelAreaSize = bytes;
}

void FakeHost::declareCallbackArea(size_t bytes) {
  note("declareCallbackArea");
  callbackAreaSize = bytes;
}

const char* FakeHost::moduleDescription(const char* definitionFile) {
  note("moduleDescription");
  descriptionFiles.emplace_back(definitionFile ? definitionFile : "");
  // The caller gets a copy, so a test that changes descriptionValue leaves the earlier text intact
  // until the next call.
  descriptionCopy_ = descriptionValue;
  return descriptionCopy_.c_str();
}

// The path is recorded as given even when it is then refused. A directory that already exists
// counts as success, because create_directories reports no error for it.
int FakeHost::makeDirectory(const char* path) {
  note("makeDirectory");
  madeDirectories.emplace_back(path ? path : "");
  std::filesystem::path mapped = mapPath(path);
  if (mapped.empty()) return 0;
  std::error_code error;
  std::filesystem::create_directories(mapped, error);
  return error ? 0 : 1;
}

void FakeHost::startupStep(int16_t value) {
  note("startupStep");
  startupSteps.push_back(value);
}

// --- Channel and user ---

host::ChannelRecord& FakeHost::channelUser() {
  note("channelUser");
  return currentChannel().record;
}

int16_t FakeHost::channelNumber() {
  note("channelNumber");
  return channelNo;
}

void* FakeHost::channelArea() {
  note("channelArea");
  if (channelAreaSize == 0) {
    misuse.push_back("channelArea: no channel area declared");
    return nullptr;
  }
  FakeChannel& ch = currentChannel();
  // Filled on first use, or again when the declared size has changed; otherwise the content lasts
  // between calls. Filling with areaFill lets a test start the area with non-zero bytes, so the
  // module cannot count on cleared memory.
  if (ch.area.size() != channelAreaSize)
    ch.area.assign(channelAreaSize, areaFill);
  return ch.area.data();
}

void* FakeHost::callbackAreaPtr() {
  note("callbackAreaPtr");
  if (callbackNo < 0) {
    misuse.push_back("callbackAreaPtr: no callback session is served");
    return nullptr;
  }
  if (callbackAreaSize == 0) {
    misuse.push_back("callbackAreaPtr: no callback area declared");
    return nullptr;
  }
  // The area belongs to the callback session, so its content lasts between calls for the same
  // index and is set up afresh only when its size does not match.
  FakeCallback& cb = callback(callbackNo);
  if (cb.area.size() != callbackAreaSize) {
    // A new session's area starts as garbage except callbackState, which
    // the host hands over as 0.
    cb.area.assign(callbackAreaSize, areaFill);
    cb.area[0] = 0;
    cb.area[1] = 0;
  }
  return cb.area.data();
}

const host::UserAccount& FakeHost::userAccount() {
  note("userAccount");
  return currentUser().account;
}

int FakeHost::userHasKey(const char* key) {
  note("userHasKey");
  return currentUser().keys.count(key ? key : "") ? 1 : 0;
}

// --- Status and audit ---

int16_t FakeHost::currentStatus() {
  note("currentStatus");
  return statusValue;
}

// The status is only queued for the test to see; it does not change what currentStatus() returns.
void FakeHost::injectStatus(int16_t channelNumber, int16_t status) {
  note("injectStatus");
  injected.emplace_back(channelNumber, status);
}

void FakeHost::defaultStatusHandler() { note("defaultStatusHandler"); }

void FakeHost::callbackDone(const char* text) {
  note("callbackDone");
  if (callbackNo < 0) {
    misuse.push_back("callbackDone: no callback session is served");
    return;
  }
  FakeCallback& cb = callback(callbackNo);
  // The count shows repeated endings, while the text is that of the last call.
  ++cb.doneCount;
  cb.doneText = text ? text : "";
}

void FakeHost::auditEntryV(const char* summary, const char* detailFormat,
                           va_list args) {
  note("auditEntry");
  audit.push_back({summary ? summary : "", vformat(detailFormat, args)});
}

// --- Message file ---

MessageFileModel& FakeHost::messageFileFor(host::MessageFileHandle handle) {
  if (handle == 0) return hostMessages;
  if (handle < 0 || static_cast<size_t>(handle) > openedMessageFiles.size()) {
    misuse.push_back("message file: unknown handle " + std::to_string(handle));
    return hostMessages;
  }
  return messages;
}

host::MessageFileHandle FakeHost::openMessageFile(const char* name) {
  note("openMessageFile");
  openedMessageFiles.emplace_back(name ? name : "");
  // The new file becomes current at once and nothing is pushed, so opening needs no matching
  // restoreMessageFile(). Handles start at 1, because the name is added before the count is taken;
  // opening a name twice gives two handles.
  currentMessage_ =
      static_cast<host::MessageFileHandle>(openedMessageFiles.size());
  return currentMessage_;
}

void FakeHost::selectMessageFile(host::MessageFileHandle file) {
  note("selectMessageFile");
  // The former selection is stacked, so nested pairs unwind in reverse order. The new handle is
  // not checked here; a wrong one shows up at the next lookup.
  messageSelection_.push_back(currentMessage_);
  currentMessage_ = file;
}

void FakeHost::restoreMessageFile() {
  note("restoreMessageFile");
  if (messageSelection_.empty()) {
    misuse.push_back("restoreMessageFile without selectMessageFile");
    return;
  }
  currentMessage_ = messageSelection_.back();
  messageSelection_.pop_back();
}

const char* FakeHost::textOption(int16_t number) {
  note("textOption");
  MessageFileModel& file = messageFileFor(currentMessage_);
  auto it = file.entries.find(number);
  if (it == file.entries.end()) {
    misuse.push_back("textOption: no entry " + std::to_string(number));
    return keep("");
  }
  // Points into the stored entry, so the text is valid until that entry is changed or removed.
  return it->second.c_str();
}

int16_t FakeHost::numberOption(int16_t number, int16_t min, int16_t max) {
  note("numberOption");
  MessageFileModel& file = messageFileFor(currentMessage_);
  auto it = file.entries.find(number);
  // A missing entry counts as 0, and so does text that does not start with a number.
  long value = it == file.entries.end()
                   ? 0
                   : std::strtol(it->second.c_str(), nullptr, 10);
  if (it == file.entries.end()) {
    misuse.push_back("numberOption: no entry " + std::to_string(number));
  }
  // Values outside the range are pulled to its nearest end: "30" with a range of 0 to 20 gives 20,
  // and a missing entry with a minimum of 5 gives 5. min must not exceed max.
  value = std::clamp<long>(value, min, max);
  return static_cast<int16_t>(value);
}

// The result counts from 1: with choices ALL and NONE, an entry "none" gives 2. A missing entry or
// an unlisted value also gives 1, so only misuse tells these apart from a true first choice.
int16_t FakeHost::choiceOption(int16_t number, const char* const* choices,
                               int16_t count) {
  note("choiceOption");
  MessageFileModel& file = messageFileFor(currentMessage_);
  auto it = file.entries.find(number);
  if (it == file.entries.end()) {
    misuse.push_back("choiceOption: no entry " + std::to_string(number));
    return 1;
  }
  for (int16_t i = 0; i < count; ++i) {
    if (upperAscii(choices[i]) == upperAscii(it->second)) {
      return static_cast<int16_t>(i + 1);
    }
  }
  misuse.push_back("choiceOption: value not among the choices");
  return 1;
}

int16_t FakeHost::yesNoOption(int16_t number) {
  note("yesNoOption");
  MessageFileModel& file = messageFileFor(currentMessage_);
  auto it = file.entries.find(number);
  if (it == file.entries.end()) {
    misuse.push_back("yesNoOption: no entry " + std::to_string(number));
    return 0;
  }
  std::string value = upperAscii(it->second);
  // Anything but YES or Y, in either case, means no, without a misuse entry.
  return value == "YES" || value == "Y" ? 1 : 0;
}

const char* FakeHost::messageText(int16_t number) {
  note("messageText");
  MessageFileModel& file = messageFileFor(currentMessage_);
  auto it = file.entries.find(number);
  if (it == file.entries.end()) {
    misuse.push_back("messageText: no entry " + std::to_string(number));
    return keep("");
  }
  return it->second.c_str();
}

// --- Terminal I/O ---

// Prompts take only %s conversions (with flags, width and precision) and %%.
// A conversion beyond the texts passed is a misuse and prints nothing.
static std::string formatTexts(const std::string& format, int16_t count,
                               const char* const* texts,
                               std::vector<std::string>& misuse) {
  std::string out;
  int16_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // Skips flags, width and precision to reach the conversion letter. A format that ends before
    // one is found loses that unfinished tail.
    size_t j = i + 1;
    while (j < format.size() && std::strchr("-0123456789.", format[j])) ++j;
    if (j >= format.size()) break;
    if (format[j] == '%') {
      out += '%';
    } else if (format[j] == 's') {
      // The conversion is handed to snprintf as written, so "%-5s" with "ab" gives "ab" and three
      // spaces. The first call measures; the second writes its NUL over the string's own
      // terminator, hence the size plus 1.
      std::string conversion = format.substr(i, j - i + 1);
      if (next >= count) {
        misuse.push_back("formatPrompt: more conversions than texts");
      } else {
        const char* text = texts[next] ? texts[next] : "";
        int n = std::snprintf(nullptr, 0, conversion.c_str(), text);
        std::string piece(static_cast<size_t>(n > 0 ? n : 0), '\0');
        std::snprintf(piece.data(), piece.size() + 1, conversion.c_str(), text);
        out += piece;
      }
      // Counted even when no text was left, so each surplus conversion gets its own misuse entry.
      ++next;
    } else {
      misuse.push_back("formatPrompt: conversion other than %s");
    }
    i = j;
  }
  return out;
}

// Adds to the channel's pending output only; sendPrompt() moves it on and clearOutput() drops it.
void FakeHost::formatPromptTexts(int16_t number, int16_t count,
                                 const char* const* texts) {
  note("formatPrompt");
  MessageFileModel& file = messageFileFor(currentMessage_);
  auto it = file.entries.find(number);
  if (it == file.entries.end()) {
    misuse.push_back("formatPrompt: no prompt " + std::to_string(number) +
                     " in the current message file");
    // A visible mark such as "<?40>" takes the prompt's place, so the gap can also be seen in the
    // output.
    currentChannel().pending += "<?" + std::to_string(number) + ">";
    return;
  }
  currentChannel().pending += formatTexts(it->second, count, texts, misuse);
}

// Output goes to the current channel even when another number is passed; the mismatch is only
// noted. sent joins everything together, while sends has one entry for each call, an empty one if
// nothing was pending.
void FakeHost::sendPrompt(int16_t channelNumber) {
  note("sendPrompt");
  FakeChannel& ch = currentChannel();
  if (channelNumber != channelNo) {
    misuse.push_back("sendPrompt: channel " + std::to_string(channelNumber) +
                     " is not the current channel");
  }
  ch.sent += ch.pending;
  ch.sends.push_back(ch.pending);
  ch.pending.clear();
}

void FakeHost::clearOutput() {
  note("clearOutput");
  currentChannel().pending.clear();
}

void FakeHost::beginCommandParse() {
  note("beginCommandParse");
  currentChannel().inputPosition = 0;
}

namespace {
void skipBlanks(const std::string& line, size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
}
}  // namespace

// Takes one character, not a word, in upper case: from " q 12" it gives 'Q', and nextCommandWord()
// then gives "12". At the end of the input it returns NUL and can be called again.
char FakeHost::nextCommandChar() {
  note("nextCommandChar");
  FakeChannel& ch = currentChannel();
  skipBlanks(ch.input, ch.inputPosition);
  if (ch.inputPosition >= ch.input.size()) return '\0';
  return static_cast<char>(
      std::toupper(static_cast<unsigned char>(ch.input[ch.inputPosition++])));
}

// A word ends at a space only, and its case is kept. At the end of the input the result is an
// empty text.
const char* FakeHost::nextCommandWord() {
  note("nextCommandWord");
  FakeChannel& ch = currentChannel();
  skipBlanks(ch.input, ch.inputPosition);
  size_t start = ch.inputPosition;
  while (ch.inputPosition < ch.input.size() &&
         ch.input[ch.inputPosition] != ' ') {
    ++ch.inputPosition;
  }
  return keep(ch.input.substr(start, ch.inputPosition - start));
}

const char* FakeHost::restOfInput() {
  note("restOfInput");
  FakeChannel& ch = currentChannel();
  skipBlanks(ch.input, ch.inputPosition);
  // Trailing spaces are kept, and the input then counts as used up.
  std::string rest =
      ch.input.substr(std::min(ch.inputPosition, ch.input.size()));
  ch.inputPosition = ch.input.size();
  return keep(rest);
}

int FakeHost::commandsDone() {
  note("commandsDone");
  FakeChannel& ch = currentChannel();
  // Works on a copy of the position, so asking does not consume anything. Remaining spaces count
  // as nothing left.
  size_t at = ch.inputPosition;
  skipBlanks(ch.input, at);
  return at >= ch.input.size() ? 1 : 0;
}

// --- Keyed data files ---

host::DataFileHandle FakeHost::openDataFile(const char* name,
                                            int maxRecordLength) {
  note("openDataFile");
  KeyedFile& file = dataFile(name ? name : "");
  file.maxRecordLength = maxRecordLength;
  file.open = true;
  ++file.openCount;
  // The stored names and file.name are both in upper case, and dataFile() has just made sure the
  // name is listed, so the search succeeds.
  auto at = std::find(dataFileNames.begin(), dataFileNames.end(), file.name);
  return static_cast<host::DataFileHandle>(at - dataFileNames.begin() + 1);
}

void FakeHost::closeDataFile(host::DataFileHandle handle) {
  note("closeDataFile");
  const std::string& name = dataFileName(handle);
  if (name.empty()) {
    misuse.push_back("closeDataFile: unknown handle");
    return;
  }
  // Closing keeps the records, so a test can still inspect them. A second close is noted as misuse
  // but still counted.
  KeyedFile& file = dataFile(name);
  if (!file.open) misuse.push_back("closeDataFile: " + name + " not open");
  file.open = false;
  ++file.closeCount;
}

void FakeHost::selectDataFile(host::DataFileHandle handle) {
  note("selectDataFile");
  dataSelection_.push_back(currentData_);
  currentData_ = handle;
}

void FakeHost::restoreDataFile() {
  note("restoreDataFile");
  if (dataSelection_.empty()) {
    misuse.push_back("restoreDataFile without selectDataFile");
    return;
  }
  currentData_ = dataSelection_.back();
  dataSelection_.pop_back();
}

// The common gate for record calls: it gives the selected file only if the handle is known and the
// file is open. On null the misuse is already recorded, and callers just return 0.
KeyedFile* FakeHost::selectedFile(const char* operation) {
  const std::string& name = dataFileName(currentData_);
  if (name.empty()) {
    misuse.push_back(std::string(operation) + ": no data file selected");
    return nullptr;
  }
  KeyedFile& file = dataFile(name);
  if (!file.open) {
    misuse.push_back(std::string(operation) + ": " + name + " not open");
    return nullptr;
  }
  return &file;
}

// Looks up an equal or the next greater key and makes the record found the current one for
// updateRecord() and deleteRecord(). With keys 1, 3 and 5, reading greater than 3 gives 5. Passing
// each key found back with kReadGreater walks the file in key order.
int FakeHost::readByKey(void* dest, size_t capacity, const void* keyValue,
                        int16_t keyNumber, int16_t operation) {
  note("readByKey");
  KeyedFile* file = selectedFile("readByKey");
  if (file == nullptr) return 0;
  if (keyNumber != 0) {
    misuse.push_back("readByKey: key " + std::to_string(keyNumber));
    return 0;
  }
  std::string key = file->keyOfValue(keyValue);
  std::map<std::string, KeyedFile::Bytes>::iterator it;
  if (operation == host::kReadEqual) {
    it = file->records.find(key);
  } else if (operation == host::kReadGreater) {
    it = file->records.upper_bound(key);
  } else {
    misuse.push_back("readByKey: operation " + std::to_string(operation));
    return 0;
  }
  if (it == file->records.end()) {
    // A failed search leaves no current record, so a following update or delete is refused instead
    // of hitting the record read before. Calls rejected above for their key number or operation
    // leave the current record alone.
    file->current.reset();
    return 0;
  }
  // The position is kept as a key, not an iterator, so it survives changes to the map; later calls
  // check that the key still exists.
  file->current = it->first;
  const KeyedFile::Bytes& record = it->second;
  // Without a destination the record is left in the file's own buffer.
  if (dest == nullptr) {
    file->recordBuffer = record;
    return 1;
  }
  // A record too large for the destination is noted, then copied as far as it fits, and the read
  // still counts as found.
  if (record.size() > capacity) {
    misuse.push_back("readByKey: record of " + std::to_string(record.size()) +
                     " bytes into " + std::to_string(capacity));
  }
  std::memcpy(dest, record.data(), std::min(record.size(), capacity));
  return 1;
}

// Tests for an equal key without moving the current record.
int FakeHost::keyExists(const void* keyValue, int16_t keyNumber,
                        int16_t operation) {
  note("keyExists");
  KeyedFile* file = selectedFile("keyExists");
  if (file == nullptr) return 0;
  if (keyNumber != 0 || operation != host::kKeyOnlyEqual) {
    misuse.push_back("keyExists: key " + std::to_string(keyNumber) +
                     " operation " + std::to_string(operation));
    return 0;
  }
  return file->records.count(file->keyOfValue(keyValue)) ? 1 : 0;
}

int FakeHost::insertRecord(const void* record, int length) {
  note("insertRecord");
  KeyedFile* file = selectedFile("insertRecord");
  if (file == nullptr) return 0;
  // The length is checked before the key is built, because keyOfRecord() reads keyExtent() bytes.
  // With the 32-bit key, anything under 6 bytes is refused.
  if (length > file->maxRecordLength || length < 0 ||
      static_cast<size_t>(length) < file->keyExtent()) {
    misuse.push_back("insertRecord: length " + std::to_string(length) +
                     " refused by " + file->name);
    ++file->refusedWrites;
    return 0;
  }
  std::string key = file->keyOfRecord(record);
  // A duplicate key is an ordinary refusal: it is counted and returns 0, but is not misuse, and
  // the current record does not move.
  if (file->records.count(key)) {
    ++file->refusedWrites;
    return 0;
  }
  const auto* bytes = static_cast<const uint8_t*>(record);
  file->records[key] = KeyedFile::Bytes(bytes, bytes + length);
  // The new record becomes current, so it can be updated or deleted without reading it first.
  file->current = key;
  ++file->insertCount;
  return 1;
}

// Replaces the current record, which a read, insert or earlier update must have set. The key may
// change, but not to that of another record.
int FakeHost::updateRecord(const void* record, int length) {
  note("updateRecord");
  KeyedFile* file = selectedFile("updateRecord");
  if (file == nullptr) return 0;
  if (!file->current || !file->records.count(*file->current)) {
    misuse.push_back("updateRecord: no current record in " + file->name);
    return 0;
  }
  if (length > file->maxRecordLength || length < 0 ||
      static_cast<size_t>(length) < file->keyExtent()) {
    misuse.push_back("updateRecord: length " + std::to_string(length) +
                     " refused by " + file->name);
    ++file->refusedWrites;
    return 0;
  }
  std::string key = file->keyOfRecord(record);
  if (key != *file->current && file->records.count(key)) {
    ++file->refusedWrites;
    return 0;
  }
  const auto* bytes = static_cast<const uint8_t*>(record);
  // The old entry goes first, since a changed key would otherwise leave the record in the file
  // twice. All refusals are above this line, so a refused update alters no record.
  file->records.erase(*file->current);
  file->records[key] = KeyedFile::Bytes(bytes, bytes + length);
  file->current = key;
  ++file->updateCount;
  return 1;
}

int FakeHost::deleteRecord() {
  note("deleteRecord");
  KeyedFile* file = selectedFile("deleteRecord");
  if (file == nullptr) return 0;
  if (!file->current || !file->records.count(*file->current)) {
    misuse.push_back("deleteRecord: no current record in " + file->name);
    return 0;
  }
  file->records.erase(*file->current);
  // With no current record left, a second delete is noted as misuse until another read or insert.
  file->current.reset();
  ++file->deleteCount;
  return 1;
}

// Gives the user database's handle, opened without openDataFile() and so without raising
// openCount. The record limit is raised to 1024 if lower, never reduced.
host::DataFileHandle FakeHost::userDatabase() {
  note("userDatabase");
  KeyedFile& file = dataFile(kUserDatabaseName);
  file.open = true;
  file.maxRecordLength = std::max(file.maxRecordLength, 1024);
  auto at = std::find(dataFileNames.begin(), dataFileNames.end(), file.name);
  return static_cast<host::DataFileHandle>(at - dataFileNames.begin() + 1);
}

// --- Texts, dates, memory ---

void* FakeHost::allocBlock(size_t size, const char* purpose) {
  note("allocBlock");
  // Memory comes zeroed. A size of 0 still takes one byte, so the block has its own address, while
  // the recorded size remains 0. Running out of memory aborts, so callers never get null.
  void* block = std::calloc(size == 0 ? 1 : size, 1);
  if (block == nullptr) {
    std::fprintf(stderr, "FakeHost: out of memory for %s\n",
                 purpose ? purpose : "?");
    std::abort();
  }
  blocks_[block] = Block{size, purpose ? purpose : ""};
  return block;
}

// Null is ignored. A pointer not in blocks_, including one already freed, is noted and not passed
// to free().
void FakeHost::freeBlock(void* block) {
  note("freeBlock");
  if (block == nullptr) return;
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    misuse.push_back("freeBlock: a block the host did not hand out");
    return;
  }
  std::free(block);
  blocks_.erase(it);
}

void FakeHost::fillBlock(void* block, size_t size, uint8_t value) {
  note("fillBlock");
  std::memset(block, value, size);
}

const char* FakeHost::formatTextV(const char* format, va_list args) {
  note("formatText");
  return keep(vformat(format, args));
}

int FakeHost::formatIntoV(char* dest, size_t capacity, const char* format,
                          va_list args) {
  note("formatInto");
  if (capacity == 0) return 0;
  int length = std::vsnprintf(dest, capacity, format, args);
  if (length < 0) {
    dest[0] = '\0';
    return 0;
  }
  // vsnprintf returns the length the full text would have had; the result here is what was stored.
  // With a capacity of 10 and a text of 14 characters it is 9.
  return std::min(length, static_cast<int>(capacity - 1));
}

const char* FakeHost::longToText(int32_t value) {
  note("longToText");
  return keep(std::to_string(value));
}

int FakeHost::sameText(const char* a, const char* b) {
  note("sameText");
  // Null counts as an empty text, so two nulls are the same.
  return upperAscii(a ? a : "") == upperAscii(b ? b : "") ? 1 : 0;
}

char* FakeHost::upperCase(char* text) {
  note("upperCase");
  for (char* c = text; *c != '\0'; ++c) {
    *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  }
  return text;
}

char* FakeHost::copyBounded(char* dest, const char* source, size_t capacity) {
  note("copyBounded");
  if (capacity == 0) return dest;
  // Looks at no more than capacity - 1 bytes of source and leaves room for the NUL: "abcdefg" with
  // capacity 5 becomes "abcd". With capacity 0 nothing is written.
  size_t length = strnlen(source, capacity - 1);
  std::memcpy(dest, source, length);
  dest[length] = '\0';
  return dest;
}

// Returns a pointer into path itself. "C:\DIR\A.TXT" gives "A.TXT"; a path ending in a separator
// gives an empty text.
const char* FakeHost::fileNamePart(const char* path) {
  note("fileNamePart");
  const char* part = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/' || *c == ':') part = c + 1;
  }
  return part;
}

uint16_t FakeHost::today() {
  note("today");
  return todayValue;
}

uint16_t FakeHost::timeNow() {
  note("timeNow");
  return timeValue;
}

// Unpacks what packDate() packs: 22639 is 2024-03-15, day 19797. Adding to the count and calling
// dayCountToDate() moves across month and year ends correctly, which adding to the packed value
// would not.
int32_t FakeHost::dateToDayCount(uint16_t date) {
  note("dateToDayCount");
  return daysFromCivil(1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F);
}

uint16_t FakeHost::dayCountToDate(int32_t count) {
  note("dayCountToDate");
  int32_t y = 0, m = 0, d = 0;
  civilFromDays(count, y, m, d);
  return packDate(y, m, d);
}

const char* FakeHost::dateText(uint16_t date) {
  note("dateText");
  char text[16];
  // Month, day, two-digit year: 22639 gives "03/15/24". The fields hold at most 15 and 31, so the
  // text has eight characters and fits.
  std::snprintf(text, sizeof text, "%02d/%02d/%02d", (date >> 5) & 0x0F,
                date & 0x1F, (1980 + (date >> 9)) % 100);
  return keep(text);
}

int FakeHost::fileExists(const char* path) {
  note("fileExists");
  std::filesystem::path mapped = mapPath(path);
  std::error_code error;
  // A directory does not count as a file, and a refused path or a file system error gives 0.
  return !mapped.empty() && std::filesystem::is_regular_file(mapped, error) ? 1
                                                                            : 0;
}

int FakeHost::removeFile(const char* path) {
  note("removeFile");
  std::filesystem::path mapped = mapPath(path);
  std::error_code error;
  return !mapped.empty() && std::filesystem::remove(mapped, error) ? 1 : 0;
}

int FakeHost::renameFile(const char* from, const char* to) {
  note("renameFile");
  std::filesystem::path source = mapPath(from);
  std::filesystem::path target = mapPath(to);
  std::error_code error;
  // The source must be a regular file and both paths must map. On POSIX systems an existing target
  // file is replaced.
  if (source.empty() || target.empty() ||
      !std::filesystem::is_regular_file(source, error)) {
    return 0;
  }
  std::filesystem::rename(source, target, error);
  return error ? 0 : 1;
}

// --- Mail engine ---

size_t FakeHost::maxMailText() {
  note("maxMailText");
  return maxMailTextValue;
}

void FakeHost::mailPrepare(void* engineBuffer) {
  note("mailPrepare");
  ++mailPrepareCount;
  // Drops a source left from earlier use of the same buffer, so mailSource() has to come after
  // this call for the source to count.
  pendingSources.erase(engineBuffer);
}

// Ties the coming mail to a module tag and id, which mailSend() uses to spot repeats. A refused
// call leaves an earlier source in place.
int FakeHost::mailSource(void* engineBuffer, const char* moduleTag,
                         int32_t sourceId) {
  note("mailSource");
  if (engineBuffer == nullptr || moduleTag == nullptr || *moduleTag == '\0') {
    return 0;
  }
  pendingSources[engineBuffer] = {moduleTag, sourceId};
  return 1;
}

int FakeHost::mailSend(void* engineBuffer, const host::MailHeader& header,
                       const char* body, const char* attachmentPath) {
  note("mailSend");
  ++mailSendAttempts;
  // Scripted failures come first, one character per attempt, then the plain refusals. With the
  // script "p" and mailRefusals 2, the first three attempts fail and the fourth goes on. 'p' also
  // changes the buffer's first byte, so a caller can meet a buffer that a failed send has altered.
  if (!mailScript.empty()) {
    const char answer = mailScript.front();
    mailScript.erase(0, 1);
    if (answer == 'p' && engineBuffer != nullptr) {
      ++static_cast<unsigned char*>(engineBuffer)[0];
    }
    return 0;
  }
  if (mailRefusals > 0) {
    --mailRefusals;
    return 0;
  }
  // A mail with a source is delivered once per module tag, id and recipient, the recipient
  // compared without case. Sending does not clear the source, so repeating a successful send from
  // the same buffer reports it as already delivered. Mails without a source are never compared.
  auto source = pendingSources.find(engineBuffer);
  if (source != pendingSources.end()) {
    for (const SentMail& sent : mails) {
      if (sent.sourceModule == source->second.first &&
          sent.sourceId == source->second.second &&
          strncasecmp(sent.header.recipient, header.recipient,
                      sizeof header.recipient) == 0) {
        return host::kMailAlreadyDelivered;
      }
    }
  }
  SentMail mail{};
  std::memcpy(&mail.header, &header, sizeof header);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
  // The header's raw bytes are kept too, so a test can compare it byte for byte.
  mail.headerBytes.assign(bytes, bytes + sizeof header);
  mail.body = body ? body : "";
  // Recorded apart from the path, because null and an empty text would otherwise look the same.
  mail.attachmentPathNull = attachmentPath == nullptr;
  mail.attachmentPath = attachmentPath ? attachmentPath : "";
  mail.channel = channelNo;
  if (source != pendingSources.end()) {
    mail.sourceModule = source->second.first;
    mail.sourceId = source->second.second;
  }
  mails.push_back(std::move(mail));
  return 1;
}

void FakeHost::prepareAttachmentName(char* /*field*/) {
  note("prepareAttachmentName");
}

// --- Form engine ---

int16_t FakeHost::prepareForm(int16_t screenMessage, const char* fieldTemplate,
                              int16_t mode) {
  note("prepareForm");
  preparedForms.push_back(
      {screenMessage, fieldTemplate ? fieldTemplate : "", mode});
  return formAreaSizeValue;
}

void FakeHost::setFormAnswers(void* formArea, int16_t areaSize,
                              const char* answers) {
  note("setFormAnswers");
  FormAnswersCall call{formArea, areaSize, {}};
  // The answers are NUL-ended entries laid end to end, closed by an empty one: "A=1", NUL, "B=2",
  // NUL, NUL gives two entries. Without the closing NUL the loop would run past the buffer.
  for (const char* entry = answers; entry != nullptr && *entry != '\0';
       entry += std::strlen(entry) + 1) {
    call.entries.emplace_back(entry);
  }
  formAnswerCalls.push_back(std::move(call));
}

void FakeHost::setFormTitle(const char* title) {
  note("setFormTitle");
  formTitles.emplace_back(title ? title : "");
}

void FakeHost::setFormScreen(const char* screen) {
  note("setFormScreen");
  formScreens.emplace_back(screen ? screen : "");
}

// Keeps the two routines but does not call them; the form goes no further until the test uses
// them.
void FakeHost::startForm(host::FieldCheckRoutine check,
                         host::FormDoneRoutine done) {
  note("startForm");
  formCheck = check;
  formDone = done;
  ++startFormCount;
}

void FakeHost::formAnswer(int16_t field, char* dest, size_t capacity) {
  note("formAnswer");
  if (capacity == 0) return;
  auto it = formAnswers.find(field);
  std::string answer = it == formAnswers.end() ? "" : it->second;
  // Cut to leave room for the NUL, which the copy below includes through its size plus 1. A field
  // without an answer gives an empty text.
  answer.resize(std::min(answer.size(), capacity - 1));
  std::memcpy(dest, answer.c_str(), answer.size() + 1);
}

char* FakeHost::formErrorText() {
  note("formErrorText");
  return formError;
}

int16_t FakeHost::defaultFieldCheck(int16_t field, const char* answer) {
  note("defaultFieldCheck");
  defaultFieldChecks.emplace_back(field, answer ? answer : "");
  return defaultFieldVerdict;
}

// Every caller gets the same buffer, so its content lasts only until the next user writes to it.
char* FakeHost::workBuffer() {
  note("workBuffer");
  return work;
}

// --- Editor and upload ---

void FakeHost::startTextEditor(size_t maxText, char* text, size_t maxTopic,
                               char* topic, host::EditorDoneRoutine done,
                               int16_t mode) {
  note("startTextEditor");
  editorCalls.push_back({maxText, text, maxTopic, topic, done, mode});
}

void FakeHost::startUpload(const char* path, const char* rest,
                           host::UploadEventRoutine event) {
  note("startUpload");
  uploadCalls.push_back({path ? path : "", rest ? rest : "", event});
}

const char* FakeHost::transferFileName() {
  note("transferFileName");
  return transferName.c_str();
}

char* FakeHost::transferFilePath() {
  note("transferFilePath");
  return transferPath;
}

// --- Client/server channel ---

int FakeHost::clientAccessCheck(const char* what) {
  note("clientAccessCheck");
  // The check asked for is recorded but does not affect the answer, which is the same for any
  // name.
  accessChecks.emplace_back(what ? what : "");
  return accessGranted;
}

const char* FakeHost::requestText(const host::ClientRequest* req) {
  note("requestText");
  if (req != requestHandle()) {
    misuse.push_back("requestText: not the request being served");
    return keep("");
  }
  return request.text.c_str();
}

int FakeHost::isCommand(const char* name, const char* text, int16_t flag) {
  note("isCommand");
  std::string command = text ? text : "";
  // "sa(c=p):x" is matched as "sa:x".
  size_t colon = command.find(':');
  size_t open = command.find('(');
  // Only a parenthesis pair ending right before the first colon is cut. In "sa(c=p):x" open is 2
  // and colon 7, so five characters go and "sa:x" remains.
  if (colon != std::string::npos && open != std::string::npos && open < colon &&
      command[colon - 1] == ')') {
    command.erase(open, colon - open);
  }
  std::string wanted = upperAscii(name ? name : "");
  command = upperAscii(command);
  if (command == wanted) return 1;
  // With flag 0, words may follow the name: "sa:x" matches "sa:x 12" but not "sa:xy". A non-zero
  // flag requires the whole text to match.
  if (flag != 0) return 0;
  return command.size() > wanted.size() &&
                 command.compare(0, wanted.size(), wanted) == 0 &&
                 command[wanted.size()] == ' '
             ? 1
             : 0;
}

namespace {
// Runs of separators count as one and those at either end are ignored, so no word is empty: "a,,b"
// split at commas gives two words. Given separators replace the space, they do not add to it.
std::vector<std::string> splitWords(const char* text, const char* separators) {
  std::vector<std::string> words;
  std::string current;
  std::string seps = separators ? separators : " ";
  for (const char* c = text ? text : ""; *c != '\0'; ++c) {
    if (seps.find(*c) != std::string::npos) {
      if (!current.empty()) words.push_back(current);
      current.clear();
    } else {
      current.push_back(*c);
    }
  }
  if (!current.empty()) words.push_back(current);
  return words;
}
}  // namespace

// Positions count from 0, and one outside the words gives an empty text.
const char* FakeHost::commandParameter(const char* text, int16_t position,
                                       const char* separators) {
  note("commandParameter");
  std::vector<std::string> words = splitWords(text, separators);
  if (position < 0 || static_cast<size_t>(position) >= words.size()) {
    return keep("");
  }
  return keep(words[static_cast<size_t>(position)]);
}

int16_t FakeHost::commandWordCount(const char* text, const char* separators) {
  note("commandWordCount");
  return static_cast<int16_t>(splitWords(text, separators).size());
}

// Position counts from 0. The result points into the request's own field, so it is valid while the
// test leaves the fields alone.
const char* FakeHost::requestField(const host::FieldList* fields,
                                   int16_t position) {
  note("requestField");
  if (fields != fieldsHandle()) {
    misuse.push_back("requestField: not the field list being served");
    return keep("");
  }
  if (position < 0 || static_cast<size_t>(position) >= request.fields.size()) {
    return keep("");
  }
  return request.fields[static_cast<size_t>(position)].c_str();
}

int FakeHost::replyText(const host::ClientRequest* req, int32_t length,
                        const char* text) {
  note("replyText");
  Reply reply;
  reply.kind = Reply::Kind::kText;
  reply.length = length;
  // A null request is taken as the one being served.
  reply.forCurrentRequest = req == nullptr || req == requestHandle();
  if (text != nullptr) {
    // A negative length means text up to its NUL; otherwise exactly that many bytes are copied,
    // including NULs, and must be readable.
    reply.data = length < 0 ? std::string(text)
                            : std::string(text, static_cast<size_t>(length));
  }
  replies.push_back(std::move(reply));
  return replyResult;
}

int FakeHost::replyStatus(int16_t status, int32_t length, const void* data) {
  note("replyStatus");
  Reply reply;
  reply.kind = Reply::Kind::kStatus;
  reply.status = status;
  reply.length = length;
  // A negative length takes the data as NUL-ended text, a positive one as that many bytes. With 0
  // the reply has no data.
  if (data != nullptr && length < 0) {
    reply.data = static_cast<const char*>(data);
  } else if (data != nullptr && length > 0) {
    reply.data.assign(static_cast<const char*>(data),
                      static_cast<size_t>(length));
  }
  replies.push_back(std::move(reply));
  return replyResult;
}

int FakeHost::rejectRequest() {
  note("rejectRequest");
  // A rejection is recorded as a Reply with its default values, in order with the others.
  replies.emplace_back();
  return replyResult;
}

void FakeHost::acceptUpload(const char* path) {
  note("acceptUpload");
  acceptedUploads.emplace_back(path ? path : "");
}

int FakeHost::transferOutcome() {
  note("transferOutcome");
  return transferOutcomeValue;
}

host::ClientSession& FakeHost::clientSession() {
  note("clientSession");
  return session;
}

// No accounts are walked: the visitor is not called, last is emptied and the result is -1.
int32_t FakeHost::walkAccounts(const char*, int32_t, host::AccountVisitRoutine,
                               void*, char* last, size_t capacity) {
  note("walkAccounts");
  if (last != nullptr && capacity > 0) last[0] = '\0';
  return -1;
}

int FakeHost::visitAccount(const char*, host::AccountVisitRoutine, void*) {
  note("visitAccount");
  return 0;
}

int FakeHost::mailSourceCounts(int32_t, host::MailSourceCounts* counts) {
  note("mailSourceCounts");
  // The counts are cleared even though the call returns 0, so the caller does not read leftovers.
  if (counts != nullptr) *counts = host::MailSourceCounts{};
  return 0;
}

int32_t FakeHost::requestFieldCount(const host::FieldList* fields) {
  note("requestFieldCount");
  if (fields != fieldsHandle()) return -1;
  // The count is withheld as -1 unless the request's last field is marked as ended. A foreign list
  // also gives -1, without the misuse entry requestField() makes.
  if (!request.lastFieldEnded) return -1;
  return static_cast<int32_t>(request.fields.size());
}

}  // namespace torvstest
