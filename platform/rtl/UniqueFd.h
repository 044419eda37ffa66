// The one owner of a POSIX file descriptor that a function opens and closes
// itself: closed when the owner goes, on every way out.
#pragma once

#include <unistd.h>

#include <cerrno>

class TUniqueFd {
public:
  TUniqueFd() noexcept = default;
  explicit TUniqueFd(int Fd) noexcept : FFd(Fd) {}
  TUniqueFd(TUniqueFd&& Other) noexcept : FFd(Other.Release()) {}
  TUniqueFd& operator=(TUniqueFd&& Other) noexcept {
    if (this != &Other) Reset(Other.Release());
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;
  ~TUniqueFd() { Reset(); }

  int Get() const noexcept { return FFd; }
  bool Valid() const noexcept { return FFd >= 0; }

  // Hands the descriptor on without closing it.
  int Release() noexcept {
    const int Fd = FFd;
    FFd = -1;
    return Fd;
  }
  // Closes the held descriptor, ignoring its result, and holds Fd. errno is
  // kept: clean-up must not replace the error the caller reports.
  void Reset(int Fd = -1) noexcept {
    if (FFd >= 0) {
      const int Saved = errno;
      ::close(FFd);
      errno = Saved;
    }
    FFd = Fd;
  }
  // Closes now, for where the result matters (after writing a file a failed
  // close is a failed write): 0, or the errno of the failed close (errno is
  // set too). The descriptor is gone either way.
  int Close() noexcept {
    if (FFd < 0) return 0;
    const int Fd = Release();
    return ::close(Fd) == 0 ? 0 : errno;
  }

private:
  int FFd = -1;
};
