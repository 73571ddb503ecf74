// What kvetto-sc reads from its command line besides the verb: sc-style options
// ("binPath= PATH"), their values from a fixed list, and the switches (--no-wait ...).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "win32/win32.h"

namespace kvsc {

// The text in lower case (the ASCII letters only).
std::string Lower(std::string text);

// What to say of an argument where an option ("name=") was expected; for "name=value"
// (the space after the '=' missing), that the space is missing.
std::string NotAnOption(const std::string& arg);

// "name= value" pairs from args[first] on, keyed by the lower-case name with its '='. env=
// takes every argument up to the next option, joined by line ends. False with `error` set
// for an argument that is no option or an option without a value.
bool ParseOptions(const std::vector<std::string>& args, size_t first,
                  std::map<std::string, std::string>& out, std::string& error);

// The value of option `key`, looked up without regard to case in `values`; `out` stays as
// it is when the option is not given. False with `error` set for a value not in the list.
bool Lookup(const std::map<std::string, std::string>& options, const char* key,
            const std::map<std::string, DWORD>& values, DWORD& out, std::string& error);

// The switches that may stand anywhere after a verb that takes them.
enum SwitchBits : unsigned {
    kNoWait = 1,           // --no-wait
    kTimeout = 2,          // --timeout SECONDS (or --timeout=SECONDS)
    kStatusCode = 4,       // --status-code
    kJson = 8,             // --json
    kWithDependents = 16,  // --with-dependents
};

struct Switches {
    bool noWait = false;
    bool statusCode = false;
    bool json = false;
    bool withDependents = false;
    int timeoutSeconds = 30;
    bool timeoutGiven = false;
};

// The machines named before the command, from args[next] on: -H HOST (also -HHOST,
// --host HOST, --host=HOST), \\HOST, \HOST (what a shell leaves of an unquoted \\HOST) and
// //HOST, each as OpenSCManagerA takes it ("\\\\HOST"); HOST may be USER@HOST. `next` ends at
// the first other argument. False with `error` set for a name that is none.
bool TakeMachines(const std::vector<std::string>& args, size_t& next,
                  std::vector<std::string>& machines, std::string& error);

// What to say of `word`, which is no command: when it could be a machine whose backslashes
// the shell took (a host name followed by a command), how to name a machine.
std::string UnknownCommand(const std::string& word, bool commandFollows);

// What to say of a word among the first `limit` arguments of `command` that belongs before
// the command: a machine (-H HOST, -HHOST, --host HOST, --host=HOST), --user or --root; the
// word after an option ("name=") is its value and is not looked at. The message says where
// it goes, with the command line written that way; empty when there is none.
std::string MisplacedGlobal(const std::string& command, const std::vector<std::string>& args,
                            size_t limit);

// Takes every switch out of `args` (any "--word" is taken for one; an unknown one is an
// error, unless `keepOthers`: then it stays, for a verb with long options of its own),
// leaving the other arguments in order. False with `error` set.
bool TakeSwitches(std::vector<std::string>& args, Switches& switches, std::string& error,
                  bool keepOthers = false);

}  // namespace kvsc
