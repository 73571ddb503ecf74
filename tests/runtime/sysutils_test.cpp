/*
 * Checks the error texts and the text formatting of the runtime. Expected system texts are fetched
 * from the system at run time and trimmed by a separate helper here, because their wording differs
 * between platforms; fixed wording is compared only outside Windows. The exception tests set the
 * thread's last error and then look at the code and message of what is thrown.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/SysUtils.h"

namespace {

std::string RawSystemText(DWORD code) {
    char buffer[256];
    // The ignore-inserts flag is needed because some system texts hold placeholders such as %1 and
    // no arguments are passed. On failure the count is 0 and the result an empty string.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, buffer, sizeof buffer, nullptr);
    return std::string(buffer, n);
}

// The system's text less its trailing blanks, control characters and periods. (Wine words
// its texts differently from Windows, so the exact wording is checked on Linux only.)
std::string SystemTextWithoutTail(DWORD code) {
    std::string text = RawSystemText(code);
    // The cast matters where char is signed: a byte such as 0xE9 would be negative there and be
    // cut off as a control character.
    while (!text.empty() &&
           (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

TEST(SysErrorMessage, GivesTheSystemTextWithoutTrailingPeriodAndLineBreak) {
    for (DWORD code : {0, 5, 87, 1060, 1063}) {
        const std::string text = kv::SysErrorMessage(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_EQ(text, SystemTextWithoutTail(code)) << code;
        // Proves that something was trimmed; it needs codes whose raw text has a tail.
        EXPECT_NE(text, RawSystemText(code)) << code;
    }
#if !defined(_WIN32)
    EXPECT_EQ(kv::SysErrorMessage(ERROR_ACCESS_DENIED), "Access is denied");
    EXPECT_EQ(kv::SysErrorMessage(ERROR_SERVICE_DOES_NOT_EXIST),
              "The specified service does not exist as an installed service");
    EXPECT_EQ(kv::SysErrorMessage(ERROR_SUCCESS), "The operation completed successfully");
#endif
}

TEST(SysErrorMessage, IsEmptyForACodeWithoutText) {
    EXPECT_EQ(kv::SysErrorMessage(0x2FFFFFFF), "");
}

TEST(RaiseLastOSError, CarriesTheCodeAndTheSystemText) {
    // Set right before the raise, since another system call in between could change it.
    SetLastError(ERROR_SERVICE_EXISTS);
    try {
        kv::RaiseLastOSError();
        FAIL() << "no exception";
    } catch (const kv::EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
        EXPECT_EQ(e.Message(),
                  "Win32 Error.  Code: 1073.\n" + SystemTextWithoutTail(ERROR_SERVICE_EXISTS));
#if !defined(_WIN32)
        EXPECT_EQ(e.Message(), "Win32 Error.  Code: 1073.\nThe specified service already exists");
#endif
    }
}

TEST(RaiseLastOSError, CodeZeroHasItsOwnMessage) {
    // With no error recorded there is no system text to quote, so the message has neither code nor
    // second line.
    SetLastError(0);
    try {
        kv::RaiseLastOSError();
        FAIL() << "no exception";
    } catch (const kv::EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), 0u);
        EXPECT_EQ(e.Message(), "A Win32 API function failed");
    }
}

TEST(RaiseLastOSError, IsCaughtAsTheBaseException) {
    // This form takes the code as an argument and does not depend on the last error.
    EXPECT_THROW(kv::RaiseLastOSError(ERROR_INVALID_HANDLE), kv::Exception);
}

TEST(Format, FormatsLongTexts) {
    // The part after the long text shows that the end of the result is not cut off.
    const std::string long_text(1000, 'x');
    EXPECT_EQ(kv::Format("<%s|%d>", long_text.c_str(), -7), "<" + long_text + "|-7>");
}

}  // namespace
