/*
 * Runs a blocking client on a worker thread while the GUI thread keeps its windows painting.
 * Requests go through call(), which posts the work to the worker, spins a local event loop and
 * hands back the result; pollNotices() posts its work without waiting. Results, notices and
 * progress come back as queued functors on guiContext_, so busy_, polling_, held_ and the cached
 * error text are touched on the GUI thread alone and need no lock. While busy_ is set a further
 * call is refused and notices are put aside until the waiting one has ended.
 */
#include "client/kit/qt/qt_kit.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <cstring>

namespace kit {
namespace {

// Swallows operator input while a call waits for the host.
class InputBlocker : public QObject {
 public:
  // Installed on the application, the filter sees events before their receivers do. Paint and
  // timer events pass, so windows still redraw; Close is stopped so that the operator cannot close
  // a window whose code is waiting in call().
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::Shortcut:
      case QEvent::ShortcutOverride:
      case QEvent::Wheel:
      case QEvent::Close:
        return true;
      default:
        return false;
    }
  }
};

constexpr int kBusyCursorAfterMs = 400;

}  // namespace

QtKit::QtKit() {
  // Created without a parent, since Qt does not move an object that has one to another thread. It
  // serves only as the target that makes posted functors run on thread_.
  worker_ = new QObject;
  worker_->moveToThread(&thread_);
  QObject::connect(&thread_, &QThread::finished, worker_,
                   &QObject::deleteLater);
  thread_.start();
}

QtKit::~QtKit() {
  // Whatever the worker still has queued runs before it stops.
  QMetaObject::invokeMethod(
      worker_, [this] { kit_.release(); }, Qt::BlockingQueuedConnection);
  // The thread must have ended before the members are destroyed, because the posted work uses
  // kit_.
  thread_.quit();
  thread_.wait();
}

// Waits for the work without blocking the GUI thread. The lambdas may refer to locals here because
// this frame stays alive until the result has arrived. When another call is waiting, `refused` is
// returned at once and the work never runs.
template <class T>
T QtKit::call(std::function<T()> work, T refused) {
  if (busy_) return refused;
  busy_ = true;
  InputBlocker blocker;
  qApp->installEventFilter(&blocker);
  blocker_ = &blocker;
  QEventLoop loop;
  std::optional<T> result;
  bool cursor = false;
  QTimer busyCursor;
  busyCursor.setSingleShot(true);
  // The flag records whether the cursor was really pushed, so that a call finishing before the
  // timer fires does not pop a cursor set by someone else.
  QObject::connect(&busyCursor, &QTimer::timeout, [&] {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    cursor = true;
  });
  busyCursor.start(kBusyCursorAfterMs);
  QMetaObject::invokeMethod(
      worker_,
      [&, work] {
        // Error text and directory are read on the worker right after the work, so they belong to
        // this call. The GUI thread then reads only its copies and never kit_ itself.
        T value = work();
        std::string error = kit_.lastError();
        std::string dir = kit_.appDirectory();
        QMetaObject::invokeMethod(
            &guiContext_,
            [&, value = std::move(value), error = std::move(error),
             dir = std::move(dir)]() mutable {
              result = std::move(value);
              lastError_ = std::move(error);
              appDirectory_ = std::move(dir);
              loop.quit();
            },
            Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
  if (!result) loop.exec();
  busyCursor.stop();
  if (cursor) QApplication::restoreOverrideCursor();
  qApp->removeEventFilter(&blocker);
  blocker_ = nullptr;
  busy_ = false;
  // Posted, not run here, so the handler runs after the caller has its result and may start calls
  // of its own.
  if (!held_.empty())
    QMetaObject::invokeMethod(
        &guiContext_,
        [this] {
          std::vector<std::string> pending;
          // Swapped out first because deliver() may append to held_ again: if a new call is
          // waiting by then, each text is simply held once more.
          pending.swap(held_);
          for (auto& text : pending) deliver(std::move(text));
        },
        Qt::QueuedConnection);
  return std::move(*result);
}

void QtKit::call(std::function<void()> work) {
  // The value type of call() cannot be void, so the work is wrapped to return a bool that is
  // dropped.
  call<bool>(
      [work] {
        work();
        return true;
      },
      false);
}

void QtKit::withInput(const std::function<void()>& work) {
  QObject* blocker = blocker_;
  if (blocker) qApp->removeEventFilter(blocker);
  // Override cursors form a stack: the arrow is pushed over the busy cursor for the dialog, and
  // the restore below uncovers the busy one again.
  const bool cursor = QApplication::overrideCursor() != nullptr;
  if (cursor) QApplication::setOverrideCursor(Qt::ArrowCursor);
  work();
  if (cursor) QApplication::restoreOverrideCursor();
  if (blocker) qApp->installEventFilter(blocker);
}

void QtKit::deliver(std::string text) {
  // The waiting call posts the held texts again when it ends.
  if (busy_) {
    held_.push_back(std::move(text));
    return;
  }
  if (handler_) handler_(text);
}

bool QtKit::registerApp(const std::string& appName, NoticeHandler handler) {
  // Set before the call, so a notice arriving during registration already finds its handler.
  handler_ = std::move(handler);
  return call<bool>(
      [this, appName] {
        return kit_.registerApp(appName, [this](const std::string& text) {
          // On the worker: hand the notice to the GUI thread.
          QMetaObject::invokeMethod(
              &guiContext_, [this, text] { deliver(text); },
              Qt::QueuedConnection);
        });
      },
      false);
}

void QtKit::startup() {
  call([this] { kit_.startup(); });
}

bool QtKit::connectTo(const std::string& host, std::uint16_t port,
                      const std::string& userId, std::string password,
                      const TlsOptions& tls) {
  // std::function needs copyable captures, so the secret is shared: the copies of the lambda all
  // point at one string instead of each holding the password.
  auto secret = std::make_shared<std::string>(std::move(password));
  // Moving from a short string may leave its characters in the old buffer.
  wipe(password);
  TrustPrompt onGui = trustPrompt_;
  TrustPrompt prompt;
  if (onGui)
    prompt = [this, onGui](const std::string& where, const std::string& fp) {
      // On the worker: the GUI thread waits in call()'s loop and answers.
      bool trusted = false;
      // Blocks the worker until the operator has answered, which is why `trusted` can be captured
      // by reference. It relies on the GUI thread running call()'s loop, and withInput() lifts the
      // input filter so the dialog can be used.
      QMetaObject::invokeMethod(
          &guiContext_, [&] { withInput([&] { trusted = onGui(where, fp); }); },
          Qt::BlockingQueuedConnection);
      return trusted;
    };
  const bool ok = call<bool>(
      [this, host, port, userId, secret, tls, prompt] {
        kit_.setTrustPrompt(prompt);
        return kit_.connectTo(host, port, userId, std::move(*secret), tls);
      },
      false);
  // Also covers a refused call, where the secret was never moved out.
  wipe(*secret);
  return ok;
}

std::string QtKit::sendCommand(const std::string& text) {
  return call<std::string>([this, text] { return kit_.sendCommand(text); },
                           std::string());
}

Reply QtKit::request(const std::string& text,
                     const std::optional<std::string>& data) {
  return call<Reply>([this, text, data] { return kit_.request(text, data); },
                     Reply{});
}

bool QtKit::connected() {
  return call<bool>(
      [this] {
        kit_.pollNotices();
        return kit_.connected();
      },
      false);
}

int QtKit::sendWithData(const std::string& text, const std::string& data,
                        void* reply, int capacity) {
  const std::string got = call<std::string>(
      [this, text, data, capacity] {
        // The worker fills a buffer of its own, so the caller's memory is written only on the GUI
        // thread. With capacity 100 and 12 bytes received it shrinks to 12 and the result is 12; a
        // negative count becomes an empty string and 0.
        std::string buffer(static_cast<std::size_t>(std::max(capacity, 0)),
                           '\0');
        const int n =
            kit_.sendWithData(text, data, buffer.data(), capacity, nullptr);
        buffer.resize(static_cast<std::size_t>(std::max(n, 0)));
        return buffer;
      },
      std::string());
  if (!got.empty() && reply) std::memcpy(reply, got.data(), got.size());
  return static_cast<int>(got.size());
}

// On the kit's thread: the kit's upload progress reaches `progress` on the
// GUI thread (nothing when it is empty).
void QtKit::relayProgress(UploadProgress progress) {
  if (!progress) return;
  kit_.setUploadProgress(
      [this, progress](std::uint64_t sent, std::uint64_t total) {
        // Progress and the final result are queued to the same object, so updates posted before
        // the result are shown before the call returns.
        QMetaObject::invokeMethod(
            &guiContext_, [progress, sent, total] { progress(sent, total); },
            Qt::QueuedConnection);
      });
}

std::string QtKit::upload(const std::string& text, const std::string& localPath,
                          UploadProgress progress) {
  return call<std::string>(
      [this, text, localPath, progress] {
        relayProgress(progress);
        std::string result = kit_.upload(text, localPath);
        // Taken out again so that a later upload without a progress function does not report to
        // this one.
        kit_.setUploadProgress(nullptr);
        return result;
      },
      std::string());
}

AttachOutcome QtKit::storeWithAttachment(const core::AddFields& fields,
                                         std::optional<std::int32_t> update,
                                         const std::string& localPath,
                                         UploadProgress progress) {
  // Built beforehand as the answer for a refused call, so the caller can tell that nothing was
  // changed.
  AttachOutcome busy;
  busy.cause = AttachOutcome::Cause::kRefused;
  busy.unchanged = true;
  busy.message = "another request is under way; nothing is stored";
  return call<AttachOutcome>(
      [this, fields, update, localPath, progress] {
        relayProgress(progress);
        AttachOutcome o =
            kit::storeWithAttachment(kit_, fields, update, localPath);
        kit_.setUploadProgress(nullptr);
        return o;
      },
      busy);
}

void QtKit::pollNotices() {
  // At most one poll is queued at a time, so a fast timer cannot pile up work behind a slow one.
  if (busy_ || polling_) return;
  polling_ = true;
  QMetaObject::invokeMethod(
      worker_,
      [this] {
        kit_.pollNotices();
        // The flag is cleared by a functor on the GUI thread, the same thread that tests it.
        QMetaObject::invokeMethod(
            &guiContext_, [this] { polling_ = false; }, Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
}

void QtKit::unregisterApp() {
  call([this] { kit_.unregisterApp(); });
}

void QtKit::release() {
  call([this] { kit_.release(); });
}

}  // namespace kit
