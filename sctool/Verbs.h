// kvetto-sc's verbs: one table says, for each, how many arguments it takes, which switches,
// what main opens for it and with which rights, its handler and its lines in --help.
// main looks the verb up, checks the command line against its row, lets the handler check
// the rest, opens what the row asks for and runs what the handler gave. Everything about
// the command line is checked before anything connects, so a mistake never starts a daemon.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sctool/Arguments.h"
#include "win32/win32.h"

namespace kvsc {

// A command line as main has taken it apart.
struct Invocation {
    std::string command;                // the verb as typed, in lower case
    std::vector<std::string> args;      // the arguments after it, its switches taken out
    Switches switches;                  // what the switches said
    std::vector<std::string> machines;  // the \\MACHINE names before the verb

    // The first argument (the service, for most verbs), "" when there is none.
    std::string Name() const { return args.empty() ? std::string() : args.front(); }
    // The machine whose manager main opens; nullptr for this machine's.
    const char* Machine() const { return machines.empty() ? nullptr : machines.front().c_str(); }
};

// What main opens before the verb runs.
enum class Opens {
    kNothing,  // the verb reaches what it needs itself: the event log, several machines
    kManager,  // the manager of the machine
    kService,  // the manager and the service named by the first argument
};

// What main opened for the verb (null for what it did not open).
struct Opened {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
};

// What a handler's check made of its arguments: what main opens and what it then runs.
struct Call {
    Opens opens = Opens::kNothing;          // the row's, unless the arguments say less
    std::function<int(const Opened&)> run;  // gives the exit status
};

// A verb's handler: checks the arguments that are the verb's own (option values, codes) and
// fills `call`; 0 when the call is ready, else the exit status of the mistake, reported.
using Handler = int (*)(const Invocation& invocation, Call& call);

constexpr int kAnyNumber = -1;

struct Verb {
    const char* name;  // as --help shows it; typed in any case
    int minArguments = 0;
    int maxArguments = 0;         // kAnyNumber: no limit
    unsigned switches = 0;        // the SwitchBits it takes; 0: "--word" is an argument like any
    bool ownLongOptions = false;  // other "--word"s are its own options, left among its arguments
    bool passesOn = false;        // its arguments after the first are passed on as they are
    Opens opens = Opens::kNothing;
    DWORD serviceAccess = 0;  // the rights main opens the service with (Opens::kService)
    // Changes nothing: the manager is opened with the rights every user has (connect and
    // enumerate), so that it works for a user with query rights. Others ask for every right.
    bool readOnly = false;
    Handler handler = nullptr;
    const char* help = "";  // its lines in --help, each "  NAME ..." and ending in '\n'
};

// Every verb, in the order of --help.
std::span<const Verb> Verbs();

// The verb of that name without regard to case; nullptr when there is none.
const Verb* FindVerb(const std::string& name);

// The rights main opens the manager with for a verb.
DWORD ManagerAccess(const Verb& verb);

// Takes the switches out of the arguments and checks them and the argument count against
// the verb's row; 0 when they fit, else 2 after the usage message.
int CheckArguments(const Verb& verb, Invocation& invocation);

// The text of --help.
std::string HelpText();

}  // namespace kvsc
