// UserMark: a 59-byte record of the host's user database, keyed by user-id
// and module tag. For a user it holds the last mailing identifier examined
// for that user; under the pseudo-user kCounterUser, the last identifier
// handed out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvsh {

inline constexpr const char* kModuleTag = "TORVSH";
inline constexpr const char* kCounterUser = "TORVISH_USER_NAME";

struct __attribute__((packed)) UserMark {
  char userId[30];
  char moduleTag[25];
  int32_t lastId;
};

static_assert(sizeof(UserMark) == 59);
static_assert(offsetof(UserMark, userId) == 0);
static_assert(offsetof(UserMark, moduleTag) == 30);
static_assert(offsetof(UserMark, lastId) == 55);

}  // namespace torvsh
