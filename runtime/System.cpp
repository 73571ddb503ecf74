/*
 * Runs a program from start-up to exit. RunProgram starts the units, calls the body, then empties
 * the exit-procedure chain before the units are finalised. Halt leaves the body by throwing a
 * private type that RunProgram catches. Arguments, started units, exit procedures and the error
 * display live in globals without locks, so changes to them belong on one thread; only the default
 * argument lookup is guarded, by a once flag.
 */
#include "runtime/System.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>

#include "runtime/SysUtils.h"
#include "win32/kernel/command_line.h"
#include "win32/win32.h"

namespace kv {

// ---- Arguments ------------------------------------------------------------------------

namespace {

// Arguments 1..N; set at start-up on the main thread, read afterwards.
std::vector<std::string> g_args;
std::once_flag g_argsDefault;
bool g_argsSet = false;

// Looks up the process's own arguments once, on first use. Arguments set earlier are kept, even an
// empty list, which is why a flag is tested rather than g_args.empty().
void EnsureArgs() {
    std::call_once(g_argsDefault, [] {
        if (g_argsSet) {
            return;
        }
#if defined(_WIN32)
        SetArgsFromCommandLine(GetCommandLineA());
#else
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::vector<std::string> argv;
        std::string arg;
        // The record ends each argument with a zero byte, so splitting there keeps spaces inside
        // an argument.
        while (std::getline(in, arg, '\0')) {
            argv.push_back(arg);
        }
        // Drops the program name; an empty list must not step past its end.
        g_args.assign(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
#endif
    });
}

}  // namespace

void SetArgs(int argc, const char* const* argv) {
    g_args.clear();
    for (int i = 1; i < argc; ++i) {
        g_args.emplace_back(argv[i]);
    }
    g_argsSet = true;
}

void SetArgsFromCommandLine(const char* commandLine) {
    std::vector<std::string> all =
        kvwin32::SplitCommandLine(commandLine != nullptr ? commandLine : "");
    g_args.assign(all.empty() ? all.end() : all.begin() + 1, all.end());
    g_argsSet = true;
}

int ParamCount() {
    EnsureArgs();
    return static_cast<int>(g_args.size());
}

std::string ParamStr(int index) {
    if (index == 0) {
        char path[MAX_PATH * 4];
        const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
        // A result that fills the buffer was cut off, so it gives an empty string, as a failure
        // does.
        return std::string(path, n < sizeof path ? n : 0);
    }
    EnsureArgs();
    if (index < 0 || index > static_cast<int>(g_args.size())) {
        return {};
    }
    return g_args[static_cast<size_t>(index) - 1];
}

// ---- Units ------------------------------------------------------------------------------

namespace {

// Kept in start order. The copies hold only pointers to the names, so those texts must stay valid
// while a unit is listed.
std::vector<UnitInfo> g_started;

bool Started(std::string_view name) {
    for (const UnitInfo& s : g_started) {
        if (name == s.name) {
            return true;
        }
    }
    return false;
}

}  // namespace

void InitializeUnits(std::span<const UnitInfo> units) {
    for (const UnitInfo& unit : units) {
        if (Started(unit.name)) {
            continue;
        }
        try {
            for (const char* need : unit.needs) {
                if (!Started(need)) {
                    throw Exception(
                        Format("Unit %s needs unit %s, which was not started", unit.name, need));
                }
            }
            if (unit.initialize != nullptr) {
                unit.initialize();
            }
        } catch (...) {
            // The failing unit is not in g_started yet, so its own finalize does not run. Units
            // started by earlier calls are finalised too.
            FinalizeUnits();
            throw;
        }
        g_started.push_back(unit);
    }
}

void FinalizeUnits() {
    while (!g_started.empty()) {
        const UnitInfo unit = g_started.back();
        // Removed before the call, so a finaliser that throws is not run a second time.
        g_started.pop_back();
        if (unit.finalize != nullptr) {
            try {
                unit.finalize();
            } catch (const std::exception& e) {
                ShowException(e);
            }
        }
    }
}

// ---- Exit procedures ----------------------------------------------------------------------

namespace {
std::vector<void (*)()> g_exitProcs;
}

void AddExitProc(void (*proc)()) {
    g_exitProcs.push_back(proc);
}

void RunExitProcs() {
    while (!g_exitProcs.empty()) {
        void (*proc)() = g_exitProcs.back();
        // Removed first, so a procedure may add another, which then runs next.
        g_exitProcs.pop_back();
        try {
            proc();
        } catch (const std::exception& e) {
            ShowException(e);
        }
    }
}

// ---- The program ----------------------------------------------------------------------------

namespace {

std::string ProgramName() {
    std::string path = ParamStr(0);
    // The directory goes first, so a dot in it is not taken for the extension:
    // "/opt/v1.2/tool.exe" gives "tool". A leading dot stays part of the name.
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos) {
        path.erase(0, slash + 1);
    }
    const size_t dot = path.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        path.erase(dot);
    }
    return path.empty() ? "program" : path;
}

void ShowExceptionOnConsole(const std::exception& error) {
    std::string message = error.what();
    // One line: the system texts carry line breaks between their parts.
    for (char& c : message) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    std::fprintf(stderr, "%s: %s\n", ProgramName().c_str(), message.c_str());
    std::fflush(stderr);
}

ShowExceptionProc g_showException = ShowExceptionOnConsole;

}  // namespace

void SetShowExceptionProc(ShowExceptionProc proc) {
    // Null restores the default, so ShowException can call the pointer without a test.
    g_showException = proc != nullptr ? proc : ShowExceptionOnConsole;
}

void ShowException(const std::exception& error) {
    g_showException(error);
}

namespace {

struct ProgramHalt {
    int exitCode;
};

}  // namespace

void Halt(int exitCode) {
    throw ProgramHalt{exitCode};
}

int RunProgram(int argc, char** argv, std::span<const UnitInfo> units, int (*body)()) {
#if defined(_WIN32)
    (void)argc;
    (void)argv;
#else
    SetArgs(argc, argv);
#endif
    int exitCode = 1;
    try {
        InitializeUnits(units);
    } catch (const std::exception& e) {
        ShowException(e);
        // InitializeUnits has already finalised what had started, so the body and the exit
        // procedures are skipped.
        return 1;
    }
    try {
        exitCode = body();
    } catch (const ProgramHalt& halt) {
        exitCode = halt.exitCode;
    } catch (const std::exception& e) {
        ShowException(e);
        exitCode = 1;
    }
    // Reached after a normal return, Halt or a reported error. Exit procedures come first, while
    // the units they may use are still started.
    RunExitProcs();
    FinalizeUnits();
    return exitCode;
}

}  // namespace kv
