// MailReader: a logged-on caller's mailbox screen.
//
// Lists the caller's mails (number, sender, topic, date; unread ones
// marked), shows one (sender, recipient, topic, distribution, date and
// time, attachment name and size, body) and deletes one. Reading a mail
// that asks for a return receipt (kMailWantsReceipt) for the first time
// sends its sender a host mail "Return receipt" naming the reader, the
// topic and the time, and records that in the mail, so no later reading
// sends another. Used by CallerSession on the host's one thread; borrows
// the MailStore and AccountStore. Store failures are shown to the caller
// as "The mailbox cannot be read now." and logged; nothing else fails.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/mail/mail_store.h"
#include "bbshost/util/status.h"

namespace bbs {

class AccountStore;

inline constexpr const char* kReceiptTopic = "Return receipt";

// Sends the receipt for a mail the reader has just read, when the mail
// asks for one and none was sent yet; marks the mail so that it is sent
// once. A sender without an account gets none, and the mail is marked all
// the same. True when a receipt mail was stored.
Result<bool> sendReturnReceipt(MailStore& mail, AccountStore& accounts,
                               const std::string& reader,
                               const StoredMail& read, std::time_t when);

// Mails in the user's mailbox not read yet.
Result<size_t> unreadMailCount(MailStore& mail, std::string_view userId);

// A text from a mail (written by another user) made safe to show: control
// characters of the C0 and C1 sets become '?' (storedText), and it is cut
// to at most max characters.
std::string printableText(std::string_view text, size_t max);

// "1 new mail", "3 new mails".
std::string newMailsText(size_t count);

struct MailReaderOptions {
  int width = 80;   // the caller's screen: texts are wrapped at its width
  int height = 24;  // and shown a screenful at a time
  // Sends a mail's attachment to the caller (F and the mail's number);
  // true when the transfer started (the reader then waits: its owner
  // calls transferDone()).
  std::function<bool(const StoredMail&)> download;
  // Starts the editor for an answer to a mail's sender (R and the mail's
  // number); true when it started (the reader then waits: its owner calls
  // replyDone()).
  std::function<bool(const StoredMail&)> reply;
};

class MailReader final {
 public:
  using Say = std::function<void(std::string_view)>;
  using Log = std::function<void(const std::string&)>;

  MailReader(MailStore& mail, AccountStore& accounts, std::string userId,
             Say say, Log log, MailReaderOptions options = {});

  // Lists the mailbox and asks for a command; false (nothing asked) when
  // the mailbox is empty or cannot be read.
  bool open();
  // One answer; false when the caller left the reader. Enter alone shows
  // the next mail: the first new one at first, then the one after the mail
  // shown last.
  bool line(std::string_view text);
  // The transfer download() started is over; the reader asks again.
  void transferDone() { ask(); }
  void replyDone() { ask(); }
  void setScreen(int width, int height);

 private:
  bool list();
  void ask();
  void show(int64_t number);
  void showNext();
  void download(int64_t number);
  void reply(int64_t number);
  // Wraps the text at the screen's width and shows the first screenful;
  // the rest waits for Enter.
  void page(const std::string& text);
  void nextPage();
  void remove(int64_t number);
  void storeTrouble(const Status& status);

  MailStore& mail_;
  AccountStore& accounts_;
  std::string userId_;
  Say say_;
  Log log_;
  MailReaderOptions options_;
  std::vector<std::string> pending_;  // lines of a text not shown yet
  int64_t lastShown_ = 0;
};

}  // namespace bbs
