// Program start-up and end: the process's arguments, unit start-up and finalisation in an
// explicit order, and the exit-procedure chain.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace kv {

// ---- Arguments ------------------------------------------------------------------------

// Sets the process's arguments. Windows programs take them from their command line
// without calling this; on Linux a program hands over argv as given (without it the
// arguments are read from the process's own record of its argv).
void SetArgs(int argc, const char* const* argv);
// Sets them from a Windows command line (kvwin32::SplitCommandLine), program first.
void SetArgsFromCommandLine(const char* commandLine);

// The number of arguments after the program itself.
int ParamCount();
// Argument `index`; 0 is the full path of the executable, an index past the end gives "".
std::string ParamStr(int index);

// ---- Units ------------------------------------------------------------------------------

// A unit's start-up and finalisation work; either may be null. `needs` names the units
// that must have started before this one (its start-up or its users rely on them).
struct UnitInfo {
    const char* name;
    void (*initialize)();
    void (*finalize)();
    std::span<const char* const> needs{};
};

// Starts each unit once, in the order given. A unit whose needs have not all started by
// its turn raises "Unit X needs unit Y, which was not started" instead of starting. If a
// start-up raises, the units already started are finalised in reverse order and the error
// passes on.
void InitializeUnits(std::span<const UnitInfo> units);
// Finalises every started unit, last started first, each once.
void FinalizeUnits();

// ---- Exit procedures ----------------------------------------------------------------------

// Adds a procedure to the chain that runs when the program ends, before the units are
// finalised; the last added runs first.
void AddExitProc(void (*proc)());
// Runs and empties the chain. A procedure that raises is reported and the chain goes on.
void RunExitProcs();

// ---- The program ----------------------------------------------------------------------------

// Shows an error that escaped the program's body; the default writes one line naming the
// program on standard error. A GUI application replaces it.
using ShowExceptionProc = void (*)(const std::exception& error);
void SetShowExceptionProc(ShowExceptionProc proc);
void ShowException(const std::exception& error);

// Runs a program as the platform does: arguments, unit start-up, the body, the exit
// procedures, unit finalisation. An error escaping the body or a start-up is shown and
// gives exit code 1.
int RunProgram(int argc, char** argv, std::span<const UnitInfo> units, int (*body)());

// Ends the program's body at once from the main thread: the exit procedures run and the
// units are finalised as when the body returns, and RunProgram returns `exitCode`. It
// unwinds as an object that is no std::exception, so handlers of errors let it pass.
[[noreturn]] void Halt(int exitCode);

}  // namespace kv
