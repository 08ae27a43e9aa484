// The client/server channel's framing: messages, their encoding, and an
// incremental decoder.
//
// Pure functions over byte buffers, no I/O and no threads of its own: the
// host's event loop and the client kit's blocking socket both push the bytes
// they read into a Decoder and write the bytes an encoder returns. A frame is
// a 4-byte big-endian payload length, a 1-byte type and the payload. Every
// field has a hard bound (below); encode() refuses a message that breaks one,
// and the Decoder reports such input as an error value and never allocates
// more than one frame's maximum. Nothing here throws except std::bad_alloc.
// Objects are not shared between threads; each connection owns its Decoder.
// docs/client-server-protocol.md describes the layouts and the exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wire {

using Bytes = std::vector<std::uint8_t>;

// Version 2 adds a reason to ReplyRefused; a host still serves version 1
// clients, and sends them refusals without a reason.
inline constexpr std::uint16_t kProtocolVersion = 2;
inline constexpr std::uint16_t kOldestProtocolVersion = 1;

// Reasons the host gives in ReplyRefused; the upload limit's is followed by
// the limit and " bytes".
inline constexpr const char* kReasonNoOperatorKey =
    "this account lacks the operator key";
inline constexpr const char* kReasonUnknownCommand =
    "no module serves this command";
inline constexpr const char* kReasonUploadLimit =
    "the file is over the host's upload limit of ";

// A command the host answers itself, whatever the protocol version: a
// ReplyText of TAB-ended name and value fields, "max_upload_bytes" first
// (the largest file an upload may announce). A host that predates it
// refuses it as a command no module serves.
inline constexpr const char* kLimitsCommand = "host:limits";
inline constexpr const char* kLimitUploadBytes = "max_upload_bytes";

// The largest upload named in a limits reply; nothing when the reply does
// not name one as a plain decimal number.
std::optional<std::uint64_t> uploadLimitFrom(std::string_view reply);

inline constexpr std::size_t kHeaderSize = 5;             // length + type
inline constexpr std::size_t kMaxPayload = 1024 * 1024;   // per frame
inline constexpr std::size_t kMaxUserId = 29;             // 1..29 bytes
inline constexpr std::size_t kMaxPassword = 128;          // 1..128 bytes
inline constexpr std::size_t kMaxCommand = 1024;          // 1..1024 bytes
inline constexpr std::size_t kMaxDataBlock = 256 * 1024;  // Command data
inline constexpr std::size_t kMaxChunk = 64 * 1024;       // 1..64 KiB
inline constexpr std::size_t kMaxNoticeText = 1024;       // Notice, Error,
                                                          // LoginRefused
inline constexpr std::uint32_t kMaxUploadSize = 64u * 1024 * 1024;
// ReplyText: a 4-byte length and the text; ReplyStatus: 2-byte status,
// 4-byte length and the data.
inline constexpr std::size_t kMaxReplyText = kMaxPayload - 4;
inline constexpr std::size_t kMaxReplyData = kMaxPayload - 6;

// The host's notice when it shuts the session down.
inline constexpr std::string_view kSessionShutdown = "Session shutdown";

enum class FrameType : std::uint8_t {
  kHello = 0x01,         // both ways: protocol version
  kLogin = 0x02,         // client: user-id, password
  kLoginOk = 0x03,       // host
  kLoginRefused = 0x04,  // host: reason
  kCommand = 0x10,       // client: command text, optional data block
  kUploadBegin = 0x11,   // client: command text, total size
  kUploadChunk = 0x12,   // client: file bytes
  kUploadEnd = 0x13,     // client
  kReplyText = 0x20,     // host: reply text
  kReplyStatus = 0x21,   // host: status, data
  kReplyRefused = 0x22,  // host: reason (version 2)
  kNotice = 0x30,        // host: notice text, at any time
  kError = 0x31,         // both ways: reason, then the sender closes
};

struct Hello {
  std::uint16_t version = kProtocolVersion;
  bool operator==(const Hello&) const = default;
};
struct Login {
  std::string userId;
  std::string password;
  bool operator==(const Login&) const = default;
};
struct LoginOk {
  bool operator==(const LoginOk&) const = default;
};
struct LoginRefused {
  std::string reason;
  bool operator==(const LoginRefused&) const = default;
};
struct Command {
  std::string text;
  std::optional<std::string> data;  // absent vs. present-but-empty differ
  bool operator==(const Command&) const = default;
};
struct UploadBegin {
  std::string text;  // e.g. "saf:torvsh_addfile 131"
  std::uint32_t totalSize = 0;
  bool operator==(const UploadBegin&) const = default;
};
struct UploadChunk {
  std::string bytes;  // raw file bytes, 1..kMaxChunk
  bool operator==(const UploadChunk&) const = default;
};
struct UploadEnd {
  bool operator==(const UploadEnd&) const = default;
};
struct ReplyText {
  std::string text;
  bool operator==(const ReplyText&) const = default;
};
struct ReplyStatus {
  std::int16_t status = 0;
  std::string data;  // 0 bytes, 4 bytes, or a text with its NUL; opaque here
  bool operator==(const ReplyStatus&) const = default;
};
struct ReplyRefused {
  std::string reason;  // empty: none given (and an empty payload)
  bool operator==(const ReplyRefused&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

using Message = std::variant<Hello, Login, LoginOk, LoginRefused, Command,
                             UploadBegin, UploadChunk, UploadEnd, ReplyText,
                             ReplyStatus, ReplyRefused, Notice, Error>;

FrameType typeOf(const Message& message);
// "Hello", "Command", ... for logs; "unknown" for other codes.
const char* typeName(FrameType type);
// True for codes listed in FrameType.
bool isKnownType(std::uint8_t code);
// Which side may send a type: the receiver answers a frame from the wrong
// side with Error. Hello and Error go both ways.
bool sentByClient(FrameType type);
bool sentByHost(FrameType type);

// Empty when every field of the message is within its bounds, else the
// reason ("command text longer than 1024 bytes").
std::string checkMessage(const Message& message);

// The whole frame for a message; nothing when checkMessage refuses it.
std::optional<Bytes> encode(const Message& message);
// Appends the frame to out; false (out unchanged) when checkMessage refuses.
bool appendFrame(Bytes& out, const Message& message);

// Decodes one payload of a known type. Either message is set or error is
// non-empty.
struct Decoded {
  std::optional<Message> message;
  std::string error;
};
Decoded decodePayload(FrameType type, std::string_view payload);

// Why a Decoder stopped.
enum class DecodeFault {
  kNone,
  kOversized,    // declared payload length above kMaxPayload
  kUnknownType,  // type byte not in FrameType
  kMalformed,    // payload does not match its type's layout or bounds
};

// Incremental decoder for one direction of one connection. Feed bytes as
// they arrive, in any split; complete frames become messages, taken in
// order with next(). A bad header is detected as soon as its five bytes
// are in, before any payload is buffered. On the first bad frame the
// decoder fails for good: messages decoded before it are still returned
// by next(), nothing after it is, and later feeds are ignored. It buffers
// at most one incomplete frame (kHeaderSize + kMaxPayload bytes) plus the
// decoded messages the caller has not yet taken.
class Decoder {
 public:
  Decoder() = default;

  // Consumes the bytes; false once the decoder has failed.
  bool feed(const std::uint8_t* data, std::size_t size);
  bool feed(std::string_view bytes);
  bool feed(const Bytes& bytes) { return feed(bytes.data(), bytes.size()); }

  // The next complete message, or nothing.
  std::optional<Message> next();
  bool hasMessage() const { return !ready_.empty(); }

  bool failed() const { return fault_ != DecodeFault::kNone; }
  DecodeFault fault() const { return fault_; }
  // Why it failed ("frame type 0x7f unknown"); empty while healthy.
  const std::string& error() const { return error_; }
  // Bytes of an incomplete frame held back.
  std::size_t pending() const { return partial_.size(); }

 private:
  void fail(DecodeFault fault, std::string reason);
  bool checkHeader();
  std::uint32_t payloadLength() const;

  std::string partial_;
  std::deque<Message> ready_;
  DecodeFault fault_ = DecodeFault::kNone;
  std::string error_;
};

// The 4-byte data block of the add reply: a signed 32-bit identifier,
// little-endian, as the module stores it.
std::string int32Data(std::int32_t value);
// The identifier from such a block; nothing unless it is exactly 4 bytes.
std::optional<std::int32_t> int32FromData(std::string_view data);

}  // namespace wire
