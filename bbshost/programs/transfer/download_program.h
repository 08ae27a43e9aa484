// DownloadProgram: a mail's file going out to the caller with ZMODEM
// (ZmodemRelay, through sz) in binary input mode. begin() tells the caller
// and starts the relay (false when it cannot start: the terminal is back
// to lines). When the transfer ends the caller is told how it went and the
// program takes itself off the stack, never inside the relay's own call.
#pragma once

#include <memory>
#include <string>

#include "bbshost/programs/caller.h"
#include "bbshost/transfer/zmodem_relay.h"

namespace bbs {

class DownloadProgram final : public Program,
                              private transfer::ZmodemRelay::Caller {
 public:
  DownloadProgram(bbs::Caller& caller, transfer::ZmodemRelay::Download download,
                  uint64_t size);

  bool begin();
  Next start() override { return Next::stay(); }
  // Lines cannot come in binary mode; one that does is dropped.
  Next line(std::string) override { return Next::stay(); }
  Next binary(std::string_view bytes) override;
  InputMode inputMode() const override { return InputMode::binary; }
  std::string activity() const override { return "transfer"; }
  // The line has sent what was written to it.
  void drained() { relay_.callerDrained(); }

 private:
  size_t toCaller(std::string_view bytes) override;
  void finished(const transfer::TransferReport& report) override;
  void done(const transfer::TransferReport& report);

  bbs::Caller& caller_;
  transfer::ZmodemRelay::Download download_;
  uint64_t size_;
  transfer::ZmodemRelay relay_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace bbs
