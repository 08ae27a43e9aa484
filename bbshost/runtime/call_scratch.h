// CallScratch: what the host lends the module routine it calls, beyond the
// call's context: the ring of returned texts (formatText, longToText,
// dateText ... stay valid across at least three further such calls), the
// texts handed out during one client call (valid until it ends), the
// option texts a module may keep for its life, the queue for prompts
// formatted outside any channel, and the fixed buffers a module writes
// into (work buffer, form error text, transfer path). The client request
// and field list a module receives are opaque tokens naming the call being
// served. Owned by ModuleCalls; single thread.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>

#include "bbshost/runtime/prompt_queue.h"
#include "bbshost/text/format.h"
#include "interface/host_services.h"

namespace bbs {

class CallScratch {
 public:
  // The tokens a client routine is called with.
  const host::ClientRequest* request() const {
    return reinterpret_cast<const host::ClientRequest*>(&requestToken_);
  }
  const host::FieldList* fields() const {
    return reinterpret_cast<const host::FieldList*>(&fieldsToken_);
  }
  // nullptr stands for the current one too.
  bool isRequest(const host::ClientRequest* request) const {
    return request == nullptr || request == this->request();
  }
  bool isFields(const host::FieldList* fields) const {
    return fields == nullptr || fields == this->fields();
  }
  // Kept until the client call ends (endClientCall).
  const char* keepForCall(std::string text) {
    callTexts_.push_back(std::move(text));
    return callTexts_.back().c_str();
  }
  void endClientCall() { callTexts_.clear(); }

  PromptQueue queue;  // prompts formatted outside any channel
  TextRing ring{32};
  // Option texts a module may keep for its life, per (file, number).
  std::map<std::pair<host::MessageFileHandle, int>, std::string> optionTexts;
  char workBuffer[host::kWorkBufferSize] = {};
  char formError[host::kFormErrorCapacity] = {};
  char transferPath[host::kTransferPathCapacity] = {};

 private:
  std::deque<std::string> callTexts_;
  char requestToken_ = 0;
  char fieldsToken_ = 0;
};

}  // namespace bbs
