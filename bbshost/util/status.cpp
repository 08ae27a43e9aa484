/*
 * Maps errno values to the coarser ErrorCode and builds a Status from them, pairing a code that
 * callers can branch on with a text for people.
 */
#include "bbshost/util/status.h"

#include <cerrno>
#include <cstring>

namespace bbs {

std::string errnoText(int error) { return std::strerror(error); }

const char* errorCodeName(ErrorCode code) {
  // Without a default label a compiler can warn when a new enumerator lacks a case; the return
  // after the switch serves values outside the enum.
  switch (code) {
    case ErrorCode::ok:
      return "ok";
    case ErrorCode::other:
      return "other";
    case ErrorCode::busy:
      return "busy";
    case ErrorCode::full:
      return "disk full";
    case ErrorCode::io:
      return "I/O error";
    case ErrorCode::constraint:
      return "constraint";
    case ErrorCode::notFound:
      return "not found";
    case ErrorCode::exists:
      return "exists";
    case ErrorCode::denied:
      return "denied";
    case ErrorCode::corrupt:
      return "corrupt";
    case ErrorCode::invalid:
      return "invalid";
  }
  return "other";
}

ErrorCode errorCodeOfErrno(int error) {
  switch (error) {
    case 0:
      return ErrorCode::ok;
    // Linux gives EWOULDBLOCK the same value, so it is covered here and a case of its own would
    // not compile.
    case EAGAIN:
    case EBUSY:
    case EINTR:
    case ETXTBSY:
      return ErrorCode::busy;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ErrorCode::full;
    case EIO:
    case ENXIO:
      return ErrorCode::io;
    case ENOENT:
    case ENOTDIR:
      return ErrorCode::notFound;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorCode::exists;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorCode::denied;
    case EINVAL:
    case ENAMETOOLONG:
    case EISDIR:
    case ELOOP:
      return ErrorCode::invalid;
    default:
      return ErrorCode::other;
  }
}

// ENOENT with "open a" gives notFound and the text "open a: No such file or directory".
Status Status::fromErrno(int error, const std::string& what) {
  return Status::error(errorCodeOfErrno(error), what + ": " + errnoText(error));
}

}  // namespace bbs
