// The base exception classes and the system error helpers that every unit builds on.
#pragma once

#include <exception>
#include <string>

#include "win32/win32.h"

namespace kv {

// The base class of every error the system raises on purpose; carries a message text.
class Exception : public std::exception {
  public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const std::string& Message() const noexcept { return message_; }
    void SetMessage(std::string message) { message_ = std::move(message); }
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// A failed operating-system call, with the system's error code.
class EOSError : public Exception {
  public:
    EOSError(std::string message, DWORD errorCode)
        : Exception(std::move(message)), errorCode_(errorCode) {}
    DWORD ErrorCode() const noexcept { return errorCode_; }

  private:
    DWORD errorCode_;
};

// The silent exception: it ends an operation without any message being shown.
class EAbort : public Exception {
  public:
    EAbort() : Exception("Operation aborted") {}
};

// A calendar date of the local time zone.
struct TDate {
    int Year = 0;
    int Month = 0;  // 1..12
    int Day = 0;    // 1..31
    friend bool operator==(const TDate&, const TDate&) = default;
};

// Today's local date, from the process's clock (see detail::SetDateProc).
TDate Date();
// The date `days` days after `date` (before it for a negative count).
TDate IncDay(const TDate& date, int days);

namespace detail {
// Replaces the clock that Date() reads, for tests that need a fixed day; null restores the
// system clock.
using DateProc = TDate (*)();
void SetDateProc(DateProc proc);
}  // namespace detail

// printf-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system's text for an error code, with trailing blanks, control characters and
// periods removed; empty when the system has no text for it.
std::string SysErrorMessage(DWORD errorCode);

// Raises EOSError for the given code: "Win32 Error.  Code: %d.\n%s", or "A Win32 API
// function failed" for code 0.
[[noreturn]] void RaiseLastOSError(DWORD errorCode);
// The same for the calling thread's last error.
[[noreturn]] void RaiseLastOSError();

}  // namespace kv
