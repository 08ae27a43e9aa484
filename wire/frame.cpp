/*
 * Converts messages to length-prefixed frames and back, and rebuilds frames from a byte stream
 * that may be cut at arbitrary points. Sending runs a message through checkMessage, then
 * appendFrame writes a header of four big-endian length bytes and one type byte, followed by the
 * payload. Receiving goes through Decoder: feed collects a header and its payload in partial_,
 * decodePayload turns them into a message, and next hands queued messages out in arrival order.
 * The write side and the read side must agree on field order, size limits and flags, so a change
 * to one payload layout has to be made in both writePayload and decodePayload.
 */
#include "wire/frame.h"

#include <algorithm>

namespace wire {
namespace {

// Merges several lambdas into one callable for std::visit, with the using line bringing every
// operator() into one overload set. None of the visitors here has a catch-all lambda, so a new
// Message alternative that no lambda accepts stops the build instead of being skipped.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas given, whose types cannot be spelled
// out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Returns the reason a size is out of bounds, or an empty string when it fits. Callers here pass a
// minimum of 0 or 1, which is why falling below it can be worded as "is empty"; a larger minimum
// would need another text.
std::string boundText(const char* what, std::size_t min, std::size_t max,
                      std::size_t size) {
  if (size < min) return std::string(what) + " is empty";
  if (size > max)
    return std::string(what) + " longer than " + std::to_string(max) + " bytes";
  return {};
}

// Appends big-endian fields to a buffer it only references, so the buffer must outlive the writer.
// It checks no limits itself; appendFrame runs checkMessage first.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  // A 32-bit byte count precedes the bytes, which Reader::text expects: "abc" becomes 00 00 00 03
  // 61 62 63.
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    raw(s);
  }

 private:
  Bytes& out_;
};

// Reads fields from one payload; the first shortfall latches an error and
// every later read yields zero values, so callers check once at the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::uint8_t u8() {
    if (!need(1)) return 0;
    return static_cast<std::uint8_t>(in_[pos_++]);
  }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    // The casts to unsigned bytes keep a char of 0x80 or more from being sign-extended and
    // spoiling the other half of the value.
    auto v =
        static_cast<std::uint16_t>((static_cast<std::uint8_t>(in_[pos_]) << 8) |
                                   static_cast<std::uint8_t>(in_[pos_ + 1]));
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v = (v << 8) | static_cast<std::uint8_t>(in_[pos_ + i]);
    pos_ += 4;
    return v;
  }
  std::string text(const char* what, std::size_t min, std::size_t max) {
    std::uint32_t len = u32();
    // A failed length read also returns 0, so the error has to be tested here to tell it from a
    // real empty text.
    if (!error_.empty()) return {};
    // Comparing with the bytes left, rather than adding len to pos_, cannot overflow however large
    // the received length is. It also comes before any copy, so a false length allocates nothing.
    if (len > in_.size() - pos_) {
      setError(std::string(what) + " length runs past the payload");
      return {};
    }
    if (std::string e = boundText(what, min, max, len); !e.empty()) {
      setError(std::move(e));
      return {};
    }
    std::string s(in_.substr(pos_, len));
    pos_ += len;
    return s;
  }
  // Keeps only the first error, since later ones are often mere consequences of it.
  void setError(std::string e) {
    if (error_.empty()) error_ = std::move(e);
  }
  // The reason, after checking that nothing is left over.
  std::string finish() {
    // Leftover bytes count as an error only if all reads succeeded, because a failed read leaves
    // bytes unconsumed anyway.
    if (error_.empty() && pos_ != in_.size())
      error_ = "trailing bytes after the payload";
    return error_;
  }

 private:
  // Gate for the fixed-size reads: it refuses once an error is latched, and otherwise checks that
  // n bytes remain. The subtraction cannot wrap, as pos_ moves forward only after a successful
  // check and so never passes the end.
  bool need(std::size_t n) {
    if (!error_.empty()) return false;
    if (in_.size() - pos_ < n) {
      error_ = "payload truncated";
      return false;
    }
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Writes the fields in exactly the order decodePayload reads them. An upload chunk goes out raw,
// with no length prefix, because the frame length already delimits it.
void writePayload(Writer& w, const Message& message) {
  std::visit(Overloaded{
                 [&](const Hello& m) { w.u16(m.version); },
                 [&](const Login& m) {
                   w.text(m.userId);
                   w.text(m.password);
                 },
                 [&](const LoginOk&) {},
                 [&](const LoginRefused& m) { w.text(m.reason); },
                 [&](const Command& m) {
                   w.text(m.text);
                   // The flag byte separates a command without data from one whose data block is
                   // present but empty: the first ends in 0, the second in 1 followed by a zero
                   // length.
                   w.u8(m.data ? 1 : 0);
                   if (m.data) w.text(*m.data);
                 },
                 [&](const UploadBegin& m) {
                   w.text(m.text);
                   w.u32(m.totalSize);
                 },
                 [&](const UploadChunk& m) { w.raw(m.bytes); },
                 [&](const UploadEnd&) {},
                 [&](const ReplyText& m) { w.text(m.text); },
                 [&](const ReplyStatus& m) {
                   w.u16(static_cast<std::uint16_t>(m.status));
                   w.text(m.data);
                 },
                 [&](const ReplyRefused& m) {
                   // An empty reason is sent as no payload at all, not as a zero length. The
                   // decoder accepts just that form, since it demands at least one byte of text
                   // once a payload exists.
                   if (!m.reason.empty()) w.text(m.reason);
                 },
                 [&](const Notice& m) { w.text(m.text); },
                 [&](const Error& m) { w.text(m.text); },
             },
             message);
}

}  // namespace

FrameType typeOf(const Message& message) {
  return std::visit(
      Overloaded{
          [](const Hello&) { return FrameType::kHello; },
          [](const Login&) { return FrameType::kLogin; },
          [](const LoginOk&) { return FrameType::kLoginOk; },
          [](const LoginRefused&) { return FrameType::kLoginRefused; },
          [](const Command&) { return FrameType::kCommand; },
          [](const UploadBegin&) { return FrameType::kUploadBegin; },
          [](const UploadChunk&) { return FrameType::kUploadChunk; },
          [](const UploadEnd&) { return FrameType::kUploadEnd; },
          [](const ReplyText&) { return FrameType::kReplyText; },
          [](const ReplyStatus&) { return FrameType::kReplyStatus; },
          [](const ReplyRefused&) { return FrameType::kReplyRefused; },
          [](const Notice&) { return FrameType::kNotice; },
          [](const Error&) { return FrameType::kError; },
      },
      message);
}

// Besides naming types in error texts, this decides which codes isKnownType accepts. A new frame
// type without a case here is rejected by the decoder as unknown.
const char* typeName(FrameType type) {
  switch (type) {
    case FrameType::kHello:
      return "Hello";
    case FrameType::kLogin:
      return "Login";
    case FrameType::kLoginOk:
      return "LoginOk";
    case FrameType::kLoginRefused:
      return "LoginRefused";
    case FrameType::kCommand:
      return "Command";
    case FrameType::kUploadBegin:
      return "UploadBegin";
    case FrameType::kUploadChunk:
      return "UploadChunk";
    case FrameType::kUploadEnd:
      return "UploadEnd";
    case FrameType::kReplyText:
      return "ReplyText";
    case FrameType::kReplyStatus:
      return "ReplyStatus";
    case FrameType::kReplyRefused:
      return "ReplyRefused";
    case FrameType::kNotice:
      return "Notice";
    case FrameType::kError:
      return "Error";
  }
  return "unknown";
}

// Relies on typeName falling through to "unknown" for values with no case, so no real type may
// carry that name.
bool isKnownType(std::uint8_t code) {
  return std::string_view(typeName(static_cast<FrameType>(code))) != "unknown";
}

// Hello and Error appear both here and in sentByHost, as either side may send them; the remaining
// types belong to one direction each.
bool sentByClient(FrameType type) {
  switch (type) {
    case FrameType::kHello:
    case FrameType::kLogin:
    case FrameType::kCommand:
    case FrameType::kUploadBegin:
    case FrameType::kUploadChunk:
    case FrameType::kUploadEnd:
    case FrameType::kError:
      return true;
    default:
      return false;
  }
}

bool sentByHost(FrameType type) {
  switch (type) {
    case FrameType::kHello:
    case FrameType::kLoginOk:
    case FrameType::kLoginRefused:
    case FrameType::kReplyText:
    case FrameType::kReplyStatus:
    case FrameType::kReplyRefused:
    case FrameType::kNotice:
    case FrameType::kError:
      return true;
    default:
      return false;
  }
}

// Returns an empty string if the message may be sent, otherwise the first broken limit. The bounds
// mirror those in decodePayload, so changing only one side would let a sender build frames the
// receiver refuses, or the reverse.
std::string checkMessage(const Message& message) {
  return std::visit(
      Overloaded{
          [](const Hello&) { return std::string(); },
          [](const Login& m) {
            std::string e =
                boundText("user-id", 1, kMaxUserId, m.userId.size());
            return e.empty() ? boundText("password", 1, kMaxPassword,
                                         m.password.size())
                             : e;
          },
          [](const LoginOk&) { return std::string(); },
          [](const LoginRefused& m) {
            return boundText("refusal reason", 0, kMaxNoticeText,
                             m.reason.size());
          },
          [](const Command& m) {
            std::string e =
                boundText("command text", 1, kMaxCommand, m.text.size());
            if (e.empty() && m.data)
              e = boundText("data block", 0, kMaxDataBlock, m.data->size());
            return e;
          },
          [](const UploadBegin& m) {
            std::string e =
                boundText("command text", 1, kMaxCommand, m.text.size());
            if (e.empty() && m.totalSize > kMaxUploadSize)
              e = "upload size larger than " + std::to_string(kMaxUploadSize) +
                  " bytes";
            return e;
          },
          [](const UploadChunk& m) {
            return boundText("upload chunk", 1, kMaxChunk, m.bytes.size());
          },
          [](const UploadEnd&) { return std::string(); },
          [](const ReplyText& m) {
            return boundText("reply text", 0, kMaxReplyText, m.text.size());
          },
          [](const ReplyStatus& m) {
            return boundText("reply data", 0, kMaxReplyData, m.data.size());
          },
          [](const ReplyRefused& m) {
            return boundText("refusal reason", 0, kMaxNoticeText,
                             m.reason.size());
          },
          [](const Notice& m) {
            return boundText("notice", 1, kMaxNoticeText, m.text.size());
          },
          [](const Error& m) {
            return boundText("error text", 0, kMaxNoticeText, m.text.size());
          },
      },
      message);
}

// Adds one complete frame after whatever out already holds, so several can be batched in a buffer.
// The check comes before the first write, which leaves out untouched when the result is false.
bool appendFrame(Bytes& out, const Message& message) {
  if (!checkMessage(message).empty()) return false;
  const std::size_t start = out.size();
  Writer w(out);
  // Placeholder for the length, known only once the payload is written.
  w.u32(0);
  w.u8(static_cast<std::uint8_t>(typeOf(message)));
  writePayload(w, message);
  // Counts the payload alone, without the header. For a Hello the payload is the 2-byte version,
  // so the four bytes at start become 00 00 00 02. Indexing from start still works if the buffer
  // was reallocated while growing.
  const std::size_t length = out.size() - start - kHeaderSize;
  for (int i = 0; i < 4; ++i)
    out[start + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return true;
}

std::optional<Bytes> encode(const Message& message) {
  Bytes out;
  if (!appendFrame(out, message)) return std::nullopt;
  return out;
}

// Parses one payload whose header is already stripped. The cases read without testing each step:
// after a failure the reader returns zeros and empty texts, and finish discards the half-filled
// message at the end.
Decoded decodePayload(FrameType type, std::string_view payload) {
  if (payload.size() > kMaxPayload) return {std::nullopt, "payload too large"};
  Reader r(payload);
  Message m;
  switch (type) {
    case FrameType::kHello: {
      Hello h;
      h.version = r.u16();
      m = h;
      break;
    }
    case FrameType::kLogin: {
      Login l;
      l.userId = r.text("user-id", 1, kMaxUserId);
      l.password = r.text("password", 1, kMaxPassword);
      m = std::move(l);
      break;
    }
    case FrameType::kLoginOk:
      m = LoginOk{};
      break;
    case FrameType::kLoginRefused:
      m = LoginRefused{r.text("refusal reason", 0, kMaxNoticeText)};
      break;
    case FrameType::kCommand: {
      Command c;
      c.text = r.text("command text", 1, kMaxCommand);
      // After an earlier failure this is 0, which passes as "no data", and the latched error is
      // reported by finish.
      std::uint8_t hasData = r.u8();
      if (hasData == 1)
        c.data = r.text("data block", 0, kMaxDataBlock);
      else if (hasData != 0)
        r.setError("data flag neither 0 nor 1");
      m = std::move(c);
      break;
    }
    case FrameType::kUploadBegin: {
      UploadBegin u;
      u.text = r.text("command text", 1, kMaxCommand);
      u.totalSize = r.u32();
      if (u.totalSize > kMaxUploadSize)
        r.setError("upload size larger than " + std::to_string(kMaxUploadSize) +
                   " bytes");
      m = std::move(u);
      break;
    }
    // The whole payload is the chunk, so the reader is bypassed and the bounds are checked
    // directly on its size.
    case FrameType::kUploadChunk:
      if (std::string e =
              boundText("upload chunk", 1, kMaxChunk, payload.size());
          !e.empty())
        return {std::nullopt, e};
      return {UploadChunk{std::string(payload)}, {}};
    case FrameType::kUploadEnd:
      m = UploadEnd{};
      break;
    case FrameType::kReplyText:
      m = ReplyText{r.text("reply text", 0, kMaxReplyText)};
      break;
    case FrameType::kReplyStatus: {
      ReplyStatus s;
      // Restores the sign lost in the unsigned field: -2 travels as FF FE, is read as 65534 and
      // becomes -2 again.
      s.status = static_cast<std::int16_t>(r.u16());
      s.data = r.text("reply data", 0, kMaxReplyData);
      m = std::move(s);
      break;
    }
    case FrameType::kReplyRefused:
      // Counterpart of the writer's omitted reason. A payload holding just a zero length is
      // refused, leaving one valid encoding for an empty reason.
      m = ReplyRefused{payload.empty()
                           ? std::string()
                           : r.text("refusal reason", 1, kMaxNoticeText)};
      break;
    case FrameType::kNotice:
      m = Notice{r.text("notice", 1, kMaxNoticeText)};
      break;
    case FrameType::kError:
      m = Error{r.text("error text", 0, kMaxNoticeText)};
      break;
    default:
      return {std::nullopt, "frame type unknown"};
  }
  if (std::string e = r.finish(); !e.empty())
    return {std::nullopt, std::string(typeName(type)) + ": " + e};
  return {std::move(m), {}};
}

// Records the fault and drops the partial frame. Messages already in ready_ stay there, so next
// can still deliver what arrived intact before the fault.
void Decoder::fail(DecodeFault fault, std::string reason) {
  fault_ = fault;
  error_ = std::move(reason);
  partial_.clear();
  partial_.shrink_to_fit();
}

// Needs at least four bytes in partial_. The header stays at the front of partial_ until the frame
// is done, so the length can be recomputed at each call.
std::uint32_t Decoder::payloadLength() const {
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i)
    length = (length << 8) | static_cast<std::uint8_t>(partial_[i]);
  return length;
}

// Runs once per frame, as soon as the header is complete, so a bad length or type is refused
// before any payload is buffered.
bool Decoder::checkHeader() {
  const std::uint32_t length = payloadLength();
  const auto code = static_cast<std::uint8_t>(partial_[4]);
  if (length > kMaxPayload) {
    fail(DecodeFault::kOversized, "frame length " + std::to_string(length) +
                                      " above the maximum " +
                                      std::to_string(kMaxPayload));
    return false;
  }
  if (!isKnownType(code)) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex = "0x";
    // High four bits first, then the low four: code 42 gives digits 2 and 10, printed as 0x2a.
    hex += kHex[code >> 4];
    hex += kHex[code & 15];
    fail(DecodeFault::kUnknownType, "frame type " + hex + " unknown");
    return false;
  }
  return true;
}

bool Decoder::feed(std::string_view bytes) {
  return feed(reinterpret_cast<const std::uint8_t*>(bytes.data()),
              bytes.size());
}

// Consumes input in whatever pieces it comes: one call may finish several frames, or add a single
// byte to a header. Each pass completes one frame or stops for lack of input or on a fault; an
// unfinished frame waits in partial_ for the next call.
bool Decoder::feed(const std::uint8_t* data, std::size_t size) {
  while (!failed()) {
    if (partial_.size() < kHeaderSize) {
      if (size == 0) break;
      const std::size_t take = std::min(size, kHeaderSize - partial_.size());
      partial_.append(reinterpret_cast<const char*>(data), take);
      data += take;
      size -= take;
      if (partial_.size() < kHeaderSize) break;
      if (!checkHeader()) break;
      // Must follow checkHeader, which caps the length; reserving earlier would let a received
      // header request up to 4 GB.
      partial_.reserve(kHeaderSize + payloadLength());
    }
    const std::size_t length = payloadLength();
    const std::size_t want = kHeaderSize + length - partial_.size();
    const std::size_t take = std::min(size, want);
    partial_.append(reinterpret_cast<const char*>(data), take);
    data += take;
    size -= take;
    // With an empty payload want is 0, so this does not stop and the frame is decoded straight
    // after its header, even if the input is used up.
    if (take < want) break;
    const auto type = static_cast<FrameType>(partial_[4]);
    Decoded d = decodePayload(
        type, std::string_view(partial_).substr(kHeaderSize, length));
    if (!d.message) {
      fail(DecodeFault::kMalformed, std::move(d.error));
      break;
    }
    ready_.push_back(std::move(*d.message));
    // Puts the decoder back at a frame boundary, so the next pass starts with a new header.
    partial_.clear();
  }
  return !failed();
}

std::optional<Message> Decoder::next() {
  if (ready_.empty()) return std::nullopt;
  Message m = std::move(ready_.front());
  ready_.pop_front();
  return m;
}

// Stores the lowest byte first, the opposite of the big-endian frame fields: 258 gives 02 01 00
// 00. The unsigned copy makes the shifts well defined for negative values.
std::string int32Data(std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(u >> (8 * i));
  return out;
}

// Looks up one limit in a reply of alternating names and values, each ended by a tab, including
// the last. Text after the final tab makes the whole reply invalid.
std::optional<std::uint64_t> uploadLimitFrom(std::string_view reply) {
  std::vector<std::string_view> fields;
  while (!reply.empty()) {
    const size_t tab = reply.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    fields.push_back(reply.substr(0, tab));
    reply.remove_prefix(tab + 1);
  }
  // Steps by pairs, so a value that happens to equal the name is not taken for it, and a last name
  // without a value is ignored. The first match decides the result.
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i] != kLimitUploadBytes) continue;
    const std::string_view value = fields[i + 1];
    // Nineteen digits at most keep the sum below from overflowing, since 9999999999999999999 still
    // fits in 64 unsigned bits while some 20-digit numbers do not.
    if (value.empty() || value.size() > 19) return std::nullopt;
    std::uint64_t limit = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      limit = limit * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return limit;
  }
  return std::nullopt;
}

// Inverse of int32Data. It starts at the last byte, the most significant, so 02 01 00 00 yields
// 258; data of any length but four gives no value.
std::optional<std::int32_t> int32FromData(std::string_view data) {
  if (data.size() != 4) return std::nullopt;
  std::uint32_t u = 0;
  for (int i = 3; i >= 0; --i)
    u = (u << 8) | static_cast<std::uint8_t>(data[i]);
  return static_cast<std::int32_t>(u);
}

}  // namespace wire
