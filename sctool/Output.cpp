/*
 * Turns Windows error codes into messages and exit statuses, and prints a service's status block
 * on standard output. The failure functions take their code from the thread's last error, so they
 * must run straight after the call that failed, before anything else can set it. FailOpening
 * builds on Fail and adds advice, Fail ends in StatusOf, and ReportedError goes the other way,
 * reading the number back out of text in Fail's form. Nothing here ends the process: the caller
 * gets a status back.
 */
#include "sctool/Output.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "sctool/ScText.h"

namespace kvsc {

// An exit status keeps only eight bits on POSIX systems, so the code is cut down here: 5 stays 5
// and 1060 gives 36. 256 would come out as 0 and 258 as 2, the value Usage returns, so both become
// 1. Different codes can share a status (5 and 261), so it cannot be turned back into the error.
int StatusOf(DWORD code) {
    const int status = static_cast<int>(code % 256);
    return status == 0 || status == 2 ? 1 : status;
}

int Fail(const std::string& what) {
    // Read before anything else, since the text lookup and the printing below may set another last
    // error.
    const DWORD code = GetLastError();
    std::fprintf(stderr, "kvetto-sc: %s failed: error %u: %s\n", what.c_str(), code,
                 ErrorText(code).c_str());
    if (const std::string why = kvwin32::LastRemoteManagerDiagnostic(); !why.empty()) {
        std::fprintf(stderr, "kvetto-sc: %s\n", why.c_str());
    }
    return StatusOf(code);
}

// `code` is written only when a number is found; otherwise the caller's value stays as it was.
bool ReportedError(const std::string& text, DWORD& code) {
    static constexpr std::string_view kMark = "error ";
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line(text.data() + start, end - start);
        bool found = false;
        // Tries every mark on the line and lets a later match replace an earlier one:
        // "StartService error 7: x failed: error 1060: ..." first gives 7, from the service's
        // name, and then 1060.
        for (size_t at = line.find(kMark); at != std::string_view::npos;
             at = line.find(kMark, at + 1)) {
            size_t digits = at + kMark.size();
            unsigned long long value = 0;
            // Stops once the value has passed the DWORD range, so that a long run of digits cannot
            // wrap round into a plausible code; the test below then turns it down.
            while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])) &&
                   value <= 0xFFFFFFFFull) {
                value = value * 10 + static_cast<unsigned>(line[digits] - '0');
                ++digits;
            }
            if (digits > at + kMark.size() && value <= 0xFFFFFFFFull &&
                line.substr(digits, 2) == ": ") {
                code = static_cast<DWORD>(value);
                found = true;
            }
        }
        if (found) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

namespace {

struct RightName {
    DWORD bits;
    const char* name;
};

// Whole sets first: a request for all of them is named as such.
constexpr RightName kManagerRights[] = {
    {SC_MANAGER_ALL_ACCESS, "SC_MANAGER_ALL_ACCESS"},
    {SC_MANAGER_CONNECT, "SC_MANAGER_CONNECT"},
    {SC_MANAGER_CREATE_SERVICE, "SC_MANAGER_CREATE_SERVICE"},
    {SC_MANAGER_ENUMERATE_SERVICE, "SC_MANAGER_ENUMERATE_SERVICE"},
    {SC_MANAGER_LOCK, "SC_MANAGER_LOCK"},
    {SC_MANAGER_QUERY_LOCK_STATUS, "SC_MANAGER_QUERY_LOCK_STATUS"},
    {SC_MANAGER_MODIFY_BOOT_CONFIG, "SC_MANAGER_MODIFY_BOOT_CONFIG"},
};
constexpr RightName kServiceRights[] = {
    {SERVICE_ALL_ACCESS, "SERVICE_ALL_ACCESS"},
    {SERVICE_QUERY_CONFIG, "SERVICE_QUERY_CONFIG"},
    {SERVICE_CHANGE_CONFIG, "SERVICE_CHANGE_CONFIG"},
    {SERVICE_QUERY_STATUS, "SERVICE_QUERY_STATUS"},
    {SERVICE_ENUMERATE_DEPENDENTS, "SERVICE_ENUMERATE_DEPENDENTS"},
    {SERVICE_START, "SERVICE_START"},
    {SERVICE_STOP, "SERVICE_STOP"},
    {SERVICE_PAUSE_CONTINUE, "SERVICE_PAUSE_CONTINUE"},
    {SERVICE_INTERROGATE, "SERVICE_INTERROGATE"},
    {SERVICE_USER_DEFINED_CONTROL, "SERVICE_USER_DEFINED_CONTROL"},
};

// "SC_MANAGER_ALL_ACCESS", "SERVICE_QUERY_STATUS | SERVICE_START".
template <size_t N>
std::string RightsText(DWORD rights, const RightName (&names)[N]) {
    // Goes through the names in table order and clears the bits each one covers, so a full set
    // leaves nothing over for the single rights after it. 0x24 gives "SERVICE_QUERY_STATUS |
    // SERVICE_STOP"; bits that no entry covers are left out of the text.
    std::string text;
    for (const RightName& right : names) {
        if ((rights & right.bits) == right.bits) {
            text += (text.empty() ? "" : " | ") + std::string(right.name);
            rights &= ~right.bits;
        }
    }
    return text.empty() ? "no right" : text;
}

}  // namespace

int FailOpening(const std::string& what, DWORD rights, bool ofManager, const char* machine) {
    // Kept apart from Fail's result, which is only a status: the choice of advice below needs the
    // whole code.
    const DWORD code = GetLastError();
    const std::string manager = machine != nullptr ? std::string("the manager of ") + machine
                                                   : "the manager of " + kvwin32::PlatformRoot();
    const int status = Fail(what);
    if (code == ERROR_ACCESS_DENIED && machine != nullptr &&
        !kvwin32::LastRemoteManagerDiagnostic().empty()) {
        // ssh itself refused (a key not accepted, a locked account, a host key not known):
        // Fail has shown ssh's reason, and the manager there, never asked, refused no right.
        std::fprintf(stderr,
                     "kvetto-sc: the connection was refused before %s was asked for any "
                     "right\n",
                     manager.c_str());
    } else if (code == ERROR_ACCESS_DENIED) {
        const std::string refused =
            ofManager ? RightsText(rights, kManagerRights) : RightsText(rights, kServiceRights);
        std::fprintf(stderr,
                     "kvetto-sc: %s refused %s: it gives every right to root and the owner of "
                     "its root only; other users may query\n",
                     manager.c_str(), refused.c_str());
        std::fputs(machine != nullptr
                       ? "kvetto-sc: log in over ssh as root there to change services\n"
                       : "kvetto-sc: run it as root (sudo kvetto-sc ...), or add --user to use a "
                         "manager of your own\n",
                   stderr);
    } else if (const std::string why = kvwin32::LastLocalManagerDiagnostic();
               code == ERROR_DATABASE_DOES_NOT_EXIST && machine == nullptr && !why.empty() &&
               kvwin32::StoresBrokered()) {
        // (Where kvetto-scm was looked for, when it was not found, the layer has said.)
        std::fprintf(stderr,
                     "kvetto-sc: %s\n"
                     "kvetto-sc: start it as root (sudo systemctl start kvetto-scm under systemd, "
                     "else sudo kvetto-scm; any kvetto-sc command run as root starts it too), or "
                     "add --user to use a manager of your own\n",
                     why.c_str());
    }
    return status;
}

int Usage(const std::string& message) {
    std::fprintf(stderr, "kvetto-sc: %s (try --help)\n", message.c_str());
    return 2;
}

void PrintStatus(const std::string& name, const SERVICE_STATUS& s, const DWORD* pid,
                 const std::string* displayName) {
    std::printf("SERVICE_NAME: %s\n", Printable(name).c_str());
    if (displayName != nullptr) {
        std::printf("DISPLAY_NAME: %s\n", Printable(*displayName).c_str());
    }
    std::printf("        TYPE               : %-4x %s\n", s.dwServiceType,
                TypeName(s.dwServiceType));
    // The text after the number starts at column 34 (29 for the label and colon, 4 for the number,
    // 1 space), which is the width the controls are indented by.
    std::printf("        STATE              : %-4u %s\n", s.dwCurrentState,
                StateName(s.dwCurrentState));
    // Under the state's name, as sc shows it.
    std::printf("%34s%s\n", "", ControlsText(s.dwControlsAccepted).c_str());
    std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.dwWin32ExitCode, s.dwWin32ExitCode);
    std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.dwServiceSpecificExitCode,
                s.dwServiceSpecificExitCode);
    std::printf("        CHECKPOINT         : 0x%x\n", s.dwCheckPoint);
    std::printf("        WAIT_HINT          : 0x%x\n", s.dwWaitHint);
    if (pid != nullptr) {
        std::printf("        PID                : %u\n", *pid);
    }
    std::printf("\n");
}

}  // namespace kvsc
