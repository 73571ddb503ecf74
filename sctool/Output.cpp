#include "sctool/Output.h"

#include <cstdio>

#include "sctool/ScText.h"

namespace kvsc {

int StatusOf(DWORD code) {
    const int status = static_cast<int>(code % 256);
    return status == 0 || status == 2 ? 1 : status;
}

int Fail(const std::string& what) {
    const DWORD code = GetLastError();
    std::fprintf(stderr, "kvetto-sc: %s failed: error %u: %s\n", what.c_str(), code,
                 ErrorText(code).c_str());
    if (const std::string why = kvwin32::LastRemoteManagerDiagnostic(); !why.empty()) {
        std::fprintf(stderr, "kvetto-sc: %s\n", why.c_str());
    }
    return StatusOf(code);
}

int Usage(const std::string& message) {
    std::fprintf(stderr, "kvetto-sc: %s (try --help)\n", message.c_str());
    return 2;
}

void PrintStatus(const std::string& name, const SERVICE_STATUS& s, const DWORD* pid) {
    std::printf("SERVICE_NAME: %s\n", Printable(name).c_str());
    std::printf("        TYPE               : %-4x %s\n", s.dwServiceType,
                TypeName(s.dwServiceType));
    std::printf("        STATE              : %-4u %s\n", s.dwCurrentState,
                StateName(s.dwCurrentState));
    std::printf("        CONTROLS_ACCEPTED  : 0x%x\n", s.dwControlsAccepted);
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
