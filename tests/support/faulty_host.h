// FaultyHost: a HostWrapper that makes host operations fail on a countdown.
//
// Four kinds of operation are counted as they pass: keyed-file writes
// (insertRecord, updateRecord, deleteRecord), mail sends, file renames and
// file removals. arm(kind, n) makes the nth operation of that kind after
// the call fail (the wrapper answers 0 and does not forward it); with
// persistent set, every later one of that kind fails too. Unarmed, the
// wrapper only counts, which tells a test how many fault points a scenario
// has. A failed operation changes nothing in the target. Single thread.
#pragma once

#include <array>
#include <cstddef>

#include "support/host_wrapper.h"

namespace torvstest {

enum class FaultKind { keyedWrite, mailSend, rename, remove };
inline constexpr size_t kFaultKinds = 4;

inline const char* faultKindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::keyedWrite:
      return "keyed-file write";
    case FaultKind::mailSend:
      return "mail send";
    case FaultKind::rename:
      return "file rename";
    case FaultKind::remove:
      return "file removal";
  }
  return "?";
}

class FaultyHost : public HostWrapper {
 public:
  using HostWrapper::HostWrapper;

  void arm(FaultKind kind, size_t n, bool persistent = false) {
    armed_ = true;
    kind_ = kind;
    target_ = count(kind) + n;
    persistent_ = persistent;
  }
  void disarm() { armed_ = false; }
  // Operations of that kind seen so far, failed ones included.
  size_t count(FaultKind kind) const {
    return counts_[static_cast<size_t>(kind)];
  }
  // Operations this wrapper made fail.
  size_t failures(FaultKind kind) const {
    return failed_[static_cast<size_t>(kind)];
  }

  int insertRecord(const void* record, int length) override {
    if (fails(FaultKind::keyedWrite)) return 0;
    return HostWrapper::insertRecord(record, length);
  }
  int updateRecord(const void* record, int length) override {
    if (fails(FaultKind::keyedWrite)) return 0;
    return HostWrapper::updateRecord(record, length);
  }
  int deleteRecord() override {
    if (fails(FaultKind::keyedWrite)) return 0;
    return HostWrapper::deleteRecord();
  }
  int mailSend(void* engineBuffer, const host::MailHeader& header,
               const char* body, const char* attachmentPath) override {
    if (fails(FaultKind::mailSend)) return 0;
    return HostWrapper::mailSend(engineBuffer, header, body, attachmentPath);
  }
  int renameFile(const char* from, const char* to) override {
    if (fails(FaultKind::rename)) return 0;
    return HostWrapper::renameFile(from, to);
  }
  int removeFile(const char* path) override {
    if (fails(FaultKind::remove)) return 0;
    return HostWrapper::removeFile(path);
  }

 private:
  bool fails(FaultKind kind) {
    const size_t seen = ++counts_[static_cast<size_t>(kind)];
    const bool hit = armed_ && kind == kind_ &&
                     (seen == target_ || (persistent_ && seen > target_));
    if (hit) ++failed_[static_cast<size_t>(kind)];
    return hit;
  }

  std::array<size_t, kFaultKinds> counts_{};
  std::array<size_t, kFaultKinds> failed_{};
  bool armed_ = false;
  FaultKind kind_ = FaultKind::keyedWrite;
  size_t target_ = 0;
  bool persistent_ = false;
};

}  // namespace torvstest
