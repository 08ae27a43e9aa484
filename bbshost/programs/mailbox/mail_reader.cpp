/*
 * Shows a mailbox as a command dialogue: open() lists it and asks, line() takes one answer, and
 * the outcome goes back through the say_ callback. Commands normally end by asking again, but a
 * started transfer or reply leaves that to its owner. A shown mail goes through page(), which
 * queues the wrapped lines in pending_; until that is empty, line() first takes an answer as one
 * to the More prompt. lastShown_ keeps the place for a bare Enter. The free functions count unread
 * mail and send return receipts without a reader object.
 */
#include "bbshost/programs/mailbox/mail_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "bbshost/store/accounts.h"
#include "bbshost/terminal/charset.h"
#include "bbshost/text/dates.h"
#include "bbshost/text/format.h"
#include "bbshost/text/texts.h"

namespace bbs {
namespace {

// Pads but does not cut: a text already of that many bytes comes back unchanged, so callers
// shorten it first.
std::string padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Strips blanks only, not tabs. An answer of nothing but blanks becomes empty and so counts as
// Enter.
std::string trimmed(std::string_view text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

// A mail number typed by the caller; 0 when the text is not one.
int64_t mailNumber(std::string_view text) {
  int64_t value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a positive number: "12" gives 12, while "12a", "-3", "" and a number
  // too large for int64_t give 0.
  if (error != std::errc() || end != text.data() + text.size() || value < 1) {
    return 0;
  }
  return value;
}

// Mail bodies end their lines with CR (as modules write them), LF or both.
std::string bodyText(std::string_view body) {
  std::string safe = storedText(body, body.size(), true);
  std::string out;
  out.reserve(safe.size() + 1);
  // Takes CR LF as one line end and a lone CR as another: "a\r\nb\rc" becomes "a\nb\nc\n". The
  // text can only grow by the newline added at the end, hence the one extra byte reserved.
  for (size_t i = 0; i < safe.size(); ++i) {
    if (safe[i] == '\r') {
      out += '\n';
      if (i + 1 < safe.size() && safe[i + 1] == '\n') ++i;
    } else {
      out += safe[i];
    }
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

std::string printableText(std::string_view text, size_t max) {
  return storedText(text, max);
}

Result<size_t> unreadMailCount(MailStore& mail, std::string_view userId) {
  auto mails = mail.list(userId);
  if (!mails) return mails.status();
  size_t unread = 0;
  for (const StoredMail& m : mails.value()) {
    if (!m.read) ++unread;
  }
  return unread;
}

std::string newMailsText(size_t count) {
  return std::to_string(count) + (count == 1 ? " new mail" : " new mails");
}

Result<bool> sendReturnReceipt(MailStore& mail, AccountStore& accounts,
                               const std::string& reader,
                               const StoredMail& read, std::time_t when) {
  // receiptSent is tested on the record passed in, so the caller has to hand over the mail as just
  // read from the store.
  if ((read.flags & host::kMailWantsReceipt) == 0 || read.receiptSent) {
    return false;
  }
  // One's own mail asks nothing of oneself.
  if (sameTextView(read.sender, reader)) {
    // Marked as done, so that later readings stop at the first test.
    Status status = mail.markReceiptSent(read.recipient, read.number);
    if (!status) return status;
    return false;
  }
  auto sender = accounts.find(read.sender);
  if (!sender) return sender.status();
  bool sent = false;
  if (sender->has_value()) {
    HostMail receipt;
    receipt.sender = reader;
    receipt.recipient = sender->value().userId;
    receipt.topic = kReceiptTopic;
    receipt.body = reader + " read your mail \"" + read.topic + "\" on " +
                   dateText(packedToday(when)) + " at " +
                   timeText(packedTimeNow(when)) + ".";
    // Stored before the mail is marked: if this fails, the mail stays unmarked and the next
    // reading tries again.
    auto stored = mail.sendHostMail(receipt);
    if (!stored) return stored.status();
    sent = true;
  }
  Status status = mail.markReceiptSent(read.recipient, read.number);
  if (!status) return status;
  return sent;
}

// Both stores are borrowed and have to outlive the reader. say and log are called without a test
// and so must not be empty, whereas the download and reply options may be.
MailReader::MailReader(MailStore& mail, AccountStore& accounts,
                       std::string userId, Say say, Log log,
                       MailReaderOptions options)
    : mail_(mail),
      accounts_(accounts),
      userId_(std::move(userId)),
      say_(std::move(say)),
      log_(std::move(log)),
      options_(std::move(options)) {}

// Takes effect with the next text. Lines already in pending_ keep their old wrapping, but the next
// screenful uses the new height.
void MailReader::setScreen(int width, int height) {
  options_.width = width;
  options_.height = height;
}

void MailReader::page(const std::string& text) {
  // Wrapped at the width (at a blank where the line has one), by
  // characters; escape sequences of the reader's own colour take no room.
  size_t width = static_cast<size_t>(std::max(20, options_.width) - 1);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::u32string line;
    // Decoded to whole characters first, so that a cut cannot fall inside a multi-byte one.
    forEachCharacter(std::string_view(text).substr(start, end - start),
                     [&](char32_t c) { line += c; });
    // Counts characters outside escape sequences. A sequence runs from ESC to the first character
    // from 0x40 to 0x7e other than '[', so "\x1b[1;36m" counts as 0.
    auto visible = [](std::u32string_view s) {
      size_t n = 0;
      bool escape = false;
      for (char32_t c : s) {
        if (escape) {
          if (c >= 0x40 && c <= 0x7e && c != '[') escape = false;
        } else if (c == 0x1b) {
          escape = true;
        } else {
          ++n;
        }
      }
      return n;
    };
    while (visible(line) > width) {
      // Looks for the last blank at or before index width, so a head is at most width characters
      // long: 79 on a screen of 80. Without one, or with one only at the very start, where the
      // head would be empty, the line is cut at width. The line has more than width characters
      // here, so line[cut] exists.
      size_t cut = line.rfind(U' ', width);
      if (cut == std::u32string::npos || cut == 0) cut = width;
      std::string head;
      for (char32_t c : line.substr(0, cut)) appendUtf8(head, c);
      lines.push_back(head);
      // A blank at the cut is dropped, as the line break replaces it; any other character begins
      // the next line.
      line.erase(0, line[cut] == U' ' ? cut + 1 : cut);
    }
    std::string rest;
    for (char32_t c : line) appendUtf8(rest, c);
    // Blank lines inside the text are kept, but the empty piece after a final newline is not:
    // "a\n\nb\n" gives the three lines "a", "" and "b".
    if (end < text.size() || !rest.empty()) lines.push_back(rest);
    start = end + 1;
  }
  pending_ = std::move(lines);
  nextPage();
}

void MailReader::nextPage() {
  // One row is left for the More prompt: on a screen of 24 rows, 60 lines are shown as 23, 23 and
  // 14. The minimum of 5 keeps the step above zero, so each call makes progress.
  size_t rows = static_cast<size_t>(std::max(5, options_.height) - 1);
  std::string out;
  size_t n = std::min(rows, pending_.size());
  for (size_t i = 0; i < n; ++i) out += pending_[i] + "\n";
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
  if (!pending_.empty())
    out += "\x1b[7m-- More: Enter goes on, Q stops --\x1b[0m ";
  say_(out);
  // The command prompt comes only after the last screenful; until then the More prompt is the open
  // question.
  if (pending_.empty()) ask();
}

bool MailReader::open() {
  if (!list()) return false;
  ask();
  return true;
}

// False means there is nothing to choose from; the caller has been told why, and both open() and
// line() then end the reader.
bool MailReader::list() {
  auto mails = mail_.list(userId_);
  if (!mails) {
    storeTrouble(mails.status());
    return false;
  }
  if (mails->empty()) {
    say_("\nYour mailbox is empty.\n");
    return false;
  }
  size_t unread = 0;
  std::string out =
      "\n\x1b[1;36m   #  New  From                 Topic"
      "                                Date\x1b[0m\n";
  for (const StoredMail& m : mails.value()) {
    if (!m.read) ++unread;
    char number[24];
    std::snprintf(number, sizeof number, "%4lld",
                  static_cast<long long>(m.number));
    // The columns match the heading: 4 for the number, 7 for the mark, 21 for the sender and 37
    // for the topic, which puts the date at offset 69. Sender and topic are cut to one less than
    // their column, leaving a blank between them.
    out += number;
    out += m.read ? "       " : "   *   ";
    out += padded(printableText(m.sender, 20), 21);
    out += padded(printableText(m.topic, 36), 37);
    out += dateText(m.date);
    out += '\n';
  }
  out += std::to_string(mails->size()) + " mail(s), " + std::to_string(unread) +
         " new.\n";
  say_(out);
  return true;
}

void MailReader::ask() {
  say_(wrapToWidth(
      "\nMail: Enter for the next, a number to read, R number to answer "
      "it, F number to fetch its file, D number to delete, L to list, X to "
      "leave: ",
      static_cast<size_t>(std::max(20, options_.width))));
}

bool MailReader::line(std::string_view text) {
  std::string answer = trimmed(text);
  if (!pending_.empty()) {
    // In the middle of a long mail: Enter shows more, Q stops, anything
    // else stops and is taken as a command.
    if (answer.empty()) {
      nextPage();
      return true;
    }
    // The rest is dropped before the answer is used, so that a later Enter does not bring it back.
    // Q stops only the text here, while X falls through and leaves the reader.
    pending_.clear();
    if (answer == "Q" || answer == "q") {
      ask();
      return true;
    }
  }
  if (answer == "X" || answer == "x" || answer == "Q" || answer == "q") {
    return false;
  }
  if (answer.empty()) {
    showNext();
    return true;
  }
  if (answer == "L" || answer == "l") {
    // Ends the reader if the mailbox has become empty, for example after its last mail was
    // deleted.
    if (!list()) return false;
    ask();
    return true;
  }
  // R without a usable number is not handled here: it falls through to the general hint below,
  // since it is no mail number either.
  if (answer.size() > 1 && (answer[0] == 'R' || answer[0] == 'r')) {
    int64_t number = mailNumber(trimmed(std::string_view(answer).substr(1)));
    if (number != 0) {
      reply(number);
      return true;
    }
  }
  // The answer is not empty at this point, so answer[0] exists. D and F alone are caught here too:
  // the rest is then empty, the number 0, and the caller gets an example.
  if (answer[0] == 'D' || answer[0] == 'd' || answer[0] == 'F' ||
      answer[0] == 'f') {
    bool fetch = answer[0] == 'F' || answer[0] == 'f';
    int64_t number = mailNumber(trimmed(std::string_view(answer).substr(1)));
    if (number == 0) {
      say_(fetch ? "Type F and the mail's number, for example F 2.\n"
                 : "Type D and the mail's number, for example D 2.\n");
    } else if (fetch) {
      download(number);
      return true;
    } else {
      remove(number);
    }
    ask();
    return true;
  }
  int64_t number = mailNumber(answer);
  if (number == 0) {
    say_(wrapToWidth("Type a mail's number, R, F or D and a number, L or X.\n",
                     static_cast<size_t>(std::max(20, options_.width))));
    ask();
    return true;
  }
  show(number);
  return true;
}

void MailReader::showNext() {
  auto mails = mail_.list(userId_);
  if (!mails) {
    storeTrouble(mails.status());
    ask();
    return;
  }
  // The first Enter starts at the first new mail (at the first mail when
  // all are read); later ones go on from the mail shown last.
  if (lastShown_ == 0) {
    for (const StoredMail& m : mails.value()) {
      if (!m.read) {
        show(m.number);
        return;
      }
    }
  }
  // Goes by number, read or not: if 2 and 5 are new among 1 to 6, the first Enter shows 2 and the
  // next one 3. A mail picked by number moves the place too. When lastShown_ is still 0, all mails
  // are read and the first one listed is taken.
  for (const StoredMail& m : mails.value()) {
    if (m.number > lastShown_) {
      show(m.number);
      return;
    }
  }
  say_("There are no more mails.\n");
  ask();
}

void MailReader::reply(int64_t number) {
  auto found = mail_.read(userId_, number, false);
  if (!found) {
    storeTrouble(found.status());
  } else if (!found->has_value()) {
    say_("There is no mail number " + std::to_string(number) + ".\n");
  } else if (options_.reply && options_.reply(found->value())) {
    return;
  } else {
    say_("Mail " + std::to_string(number) + " cannot be answered.\n");
  }
  ask();
}

void MailReader::download(int64_t number) {
  auto found = mail_.read(userId_, number, false);
  if (!found) {
    storeTrouble(found.status());
  } else if (!found->has_value()) {
    say_("There is no mail number " + std::to_string(number) + ".\n");
  } else if (found->value().filePath.empty()) {
    say_("Mail " + std::to_string(number) + " has no file.\n");
  } else if (options_.download && options_.download(found->value())) {
    return;
  } else {
    say_("The file cannot be sent now.\n");
  }
  ask();
}

void MailReader::show(int64_t number) {
  auto found = mail_.read(userId_, number, true);
  if (!found) {
    storeTrouble(found.status());
    ask();
    return;
  }
  if (!found->has_value()) {
    say_("There is no mail number " + std::to_string(number) + ".\n");
    ask();
    return;
  }
  // Set only once the mail is found, so a mistyped number does not lose the caller's place.
  lastShown_ = number;
  const StoredMail& m = found->value();
  std::string out = "\n\x1b[1;36mMail " + std::to_string(m.number) +
                    "\x1b[0m\n"
                    "From:  " +
                    printableText(m.sender, 255) +
                    "\n"
                    "To:    " +
                    printableText(m.recipient, 255) +
                    "\n"
                    "Topic: " +
                    printableText(m.topic, 50) +
                    "\n"
                    "Dist:  " +
                    printableText(m.distribution, 56) +
                    "\n"
                    "Date:  " +
                    dateText(m.date) + " " + timeText(m.time) + "\n";
  if (!m.attachmentName.empty()) {
    out += "File:  " + printableText(m.attachmentName, 12);
    if (m.filePath.empty()) {
      out += " (the file did not come with the mail)\n";
    } else {
      out += ", " + std::to_string(m.fileSize) + " bytes (F " +
             std::to_string(m.number) + " fetches it with ZMODEM)\n";
    }
  }
  if (m.flags & host::kMailWantsReceipt) {
    out += "The sender asked for a return receipt.\n";
  }
  out += "\n" + bodyText(m.body);
  auto receipt =
      sendReturnReceipt(mail_, accounts_, userId_, m, std::time(nullptr));
  // A receipt that cannot be sent is only logged: the mail itself was read and is still shown.
  if (!receipt) {
    log_("return receipt for mail " + std::to_string(m.id) + ": " +
         receipt.status().message());
  }
  // page() also brings the next prompt, after the last screenful, so there is no ask() here.
  page(out);
}

// Does not ask again itself; line() does so after it. lastShown_ stays as it is, so Enter goes on
// to the first number above it even if that mail was the one deleted.
void MailReader::remove(int64_t number) {
  auto removed = mail_.remove(userId_, number);
  if (!removed) {
    storeTrouble(removed.status());
    return;
  }
  say_(removed.value()
           ? "Mail " + std::to_string(number) + " deleted.\n"
           : "There is no mail number " + std::to_string(number) + ".\n");
}

// The details go to the log and the caller sees a general message. Prompting or ending the reader
// is left to the calling method.
void MailReader::storeTrouble(const Status& status) {
  log_("mailbox of " + userId_ + ": " + status.message());
  say_("The mailbox cannot be read now.\n");
}

}  // namespace bbs
