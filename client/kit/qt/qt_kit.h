// QtKit: the client kit driven from a Qt GUI thread without freezing it.
//
// The blocking ClientKit lives on a worker thread of its own; every call here
// hands the work to that thread and runs a local event loop on the GUI thread
// until it is done, so windows repaint while the host answers. While a call
// waits, mouse and keyboard input to every window is swallowed (the window
// that asked waits for its reply, as an operator action would) and after a
// short while the busy cursor shows. Calls are made on the GUI thread, one at
// a time; a call made while another waits (from a timer, say) is refused with
// an empty result. Notices arrive on the GUI thread through the handler given
// at registration, never in the middle of a call: a notice that comes during
// one is delivered right after it. pollNotices() is asynchronous and may be
// driven by a QTimer. The trust prompt (setTrustPrompt) runs on the GUI
// thread in the middle of connectTo(), with input to its dialog let through.
#pragma once

#include <QObject>
#include <QThread>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/kit/attach_flow.h"
#include "client/kit/client_kit.h"

namespace kit {

class QtKit {
 public:
  QtKit();
  ~QtKit();
  QtKit(const QtKit&) = delete;
  QtKit& operator=(const QtKit&) = delete;

  bool registerApp(const std::string& appName, NoticeHandler handler);
  void startup();
  // Asked on the GUI thread when a TLS host shows a certificate that is
  // neither pinned, verified by a CA file nor recorded in known_certs; true
  // trusts it and the kit records it there. Without one such a certificate
  // is refused.
  void setTrustPrompt(TrustPrompt prompt) { trustPrompt_ = std::move(prompt); }
  // Over TLS when tls.enabled.
  bool connectTo(const std::string& host, std::uint16_t port,
                 const std::string& userId, std::string password,
                 const TlsOptions& tls = {});
  std::string sendCommand(const std::string& text);
  // The whole reply (kFailed when none came, kRefused for a refusal).
  Reply request(const std::string& text,
                const std::optional<std::string>& data = std::nullopt);
  // Whether the session is still up, after reading what the host sent
  // (notices, or the end of the connection) without waiting.
  bool connected();
  // The reply's data bytes (at most capacity of them) into `reply`; result:
  // how many came, 0 for a refusal or a failure.
  int sendWithData(const std::string& text, const std::string& data,
                   void* reply, int capacity);
  // Sends the command and the file; `progress` is told of every chunk on the
  // GUI thread.
  std::string upload(const std::string& text, const std::string& localPath,
                     UploadProgress progress = nullptr);
  // kit::storeWithAttachment on the kit's thread; `progress` as for upload.
  // While another call waits: kRefused, nothing stored.
  AttachOutcome storeWithAttachment(const core::AddFields& fields,
                                    std::optional<std::int32_t> update,
                                    const std::string& localPath,
                                    UploadProgress progress = nullptr);
  // Reads notices without waiting; returns at once.
  void pollNotices();
  void unregisterApp();
  void release();

  // As the kit saw them when the last call ended.
  const std::string& appDirectory() const { return appDirectory_; }
  const std::string& lastError() const { return lastError_; }
  bool busy() const { return busy_; }

 private:
  template <class T>
  T call(std::function<T()> work, T refused);
  void call(std::function<void()> work);
  void deliver(std::string text);
  // Lets operator input through while `work` runs on the GUI thread in the
  // middle of a call.
  void withInput(const std::function<void()>& work);
  void relayProgress(UploadProgress progress);

  ClientKit kit_;
  QThread thread_;
  QObject* worker_ = nullptr;  // lives on thread_
  QObject guiContext_;         // lives on the GUI thread
  NoticeHandler handler_;
  TrustPrompt trustPrompt_;
  QObject* blocker_ = nullptr;  // the input filter of the call that waits
  bool busy_ = false;
  bool polling_ = false;
  std::vector<std::string> held_;
  std::string lastError_, appDirectory_;
};

}  // namespace kit
