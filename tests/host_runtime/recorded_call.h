// RecordedCall: a client/server request as the service would hand it to
// Host::runClientRoutine, recording every answer the module gave ("text:..",
// "status N:..", "rejected") and every upload it accepted; beforeAnswer,
// when set, runs as each answer is given (where a service would send it).
// The session
// record lives in the call, so one call object serves the announcing
// request and the upload-done routine of the same upload.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bbshost/runtime/client_call.h"
#include "bbshost/store/accounts.h"

namespace bbs::testing {

class RecordedCall final : public ClientCall {
 public:
  RecordedCall(std::string text, std::vector<std::string> fields,
               const Account* account)
      : text_(std::move(text)), fields_(std::move(fields)), account_(account) {}

  std::string_view requestText() const override { return text_; }
  size_t fieldCount() const override { return fields_.size(); }
  std::string_view field(size_t i) const override { return fields_.at(i); }
  const Account* account() const override { return account_; }
  host::ClientSession& session() override { return session_; }
  void replyText(std::string_view text) override {
    if (beforeAnswer) beforeAnswer();
    replies.push_back("text:" + std::string(text));
  }
  void replyStatus(int16_t status, std::string_view data) override {
    if (beforeAnswer) beforeAnswer();
    replies.push_back("status " + std::to_string(status) + ":" +
                      std::string(data));
  }
  void reject() override {
    if (beforeAnswer) beforeAnswer();
    replies.push_back("rejected");
  }
  void acceptUpload(const std::filesystem::path& target) override {
    uploads.push_back(target);
  }
  int transferOutcome() const override { return outcome; }

  std::vector<std::string> replies;
  std::function<void()> beforeAnswer;
  int outcome = 1;  // what transferOutcome() answers
  std::vector<std::filesystem::path> uploads;

 private:
  std::string text_;
  std::vector<std::string> fields_;
  const Account* account_;
  host::ClientSession session_{};
};

}  // namespace bbs::testing
