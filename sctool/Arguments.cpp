/*
 * Sorts a command line's words into machines, options and switches, stopping at the first bad word
 * with its message in `error`. TakeMachines moves the caller's index past the leading machine
 * words. TakeSwitches removes switches from the argument vector, which has to happen before
 * ParseOptions, since that accepts only words ending in '=' where an option is due. ParseOptions
 * fills a map under lower-case names, and Lookup turns one entry of it into a number. The
 * remaining functions only word messages for misplaced or unknown input.
 */
#include "sctool/Arguments.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kvsc {

std::string Lower(std::string text) {
    for (char& c : text) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // can be, hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string NotAnOption(const std::string& arg) {
    // "binPath=/opt/x": an option and its value in one word, as a shell leaves it when the
    // space after the '=' is missing.
    const size_t equals = arg.find('=');
    // Only letters may stand before the first '=': "binPath=/opt/x" splits after position 7 into
    // "binPath=" and "/opt/x", while "=x" and "a1=x" get the general message.
    if (equals != std::string::npos && equals > 0 &&
        std::all_of(arg.begin(), arg.begin() + static_cast<std::ptrdiff_t>(equals),
                    [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; })) {
        const std::string option = arg.substr(0, equals + 1);
        return "'" + arg + "' lacks the space after " + option + ": write " + option + " " +
               arg.substr(equals + 1) + " (the option and its value are two words)";
    }
    return "expected an option such as binPath= but got '" + arg + "'";
}

bool ParseOptions(const std::vector<std::string>& args, size_t first,
                  std::map<std::string, std::string>& out, std::string& error) {
    const auto isOption = [](const std::string& arg) { return !arg.empty() && arg.back() == '='; };
    for (size_t i = first; i < args.size(); ++i) {
        if (!isOption(args[i])) {
            error = NotAnOption(args[i]);
            return false;
        }
        const std::string key = Lower(args[i]);
        if (i + 1 >= args.size()) {
            error = "option " + key + " needs a value";
            return false;
        }
        // Taken without a look at its form, so a value may be empty or itself end in '='. The
        // further env= values below are checked, because there such a word ends the list.
        std::string value = args[++i];
        if (key == "env=") {
            // Several values: every argument up to the next option (or an empty one), one
            // per line.
            while (i + 1 < args.size() && !args[i + 1].empty() && !isOption(args[i + 1])) {
                value += '\n';
                value += args[++i];
            }
        }
        // A repeated option overwrites the earlier one. After a failure `out` still holds the
        // pairs read before it.
        out[key] = value;
    }
    return true;
}

bool Lookup(const std::map<std::string, std::string>& options, const char* key,
            const std::map<std::string, DWORD>& values, DWORD& out, std::string& error) {
    const auto it = options.find(key);
    if (it == options.end()) {
        return true;
    }
    // Only the given value is lowered, so the names in `values` must be lower case already.
    const auto found = values.find(Lower(it->second));
    if (found == values.end()) {
        error = std::string("bad value '") + it->second + "' for " + key;
        return false;
    }
    out = found->second;
    return true;
}

namespace {

constexpr const char* kMachineForms = "-H HOST, '\\\\HOST' or //HOST";

bool AddMachine(const std::string& text, std::vector<std::string>& machines, std::string& error) {
    std::string machine;
    if (kvwin32::CanonicalMachineName(text, machine) != ERROR_SUCCESS) {
        error = "'" + text + "' is no machine name; name a machine " + kMachineForms;
        return false;
    }
    // The canonical form is stored, not the text as typed.
    machines.push_back(machine);
    return true;
}

}  // namespace

bool TakeMachines(const std::vector<std::string>& args, size_t& next,
                  std::vector<std::string>& machines, std::string& error) {
    for (; next < args.size(); ++next) {
        const std::string& arg = args[next];
        if (arg == "-H" || arg == "--host") {
            if (next + 1 >= args.size()) {
                error = arg + " needs a machine: -H HOST";
                return false;
            }
            if (!AddMachine(args[++next], machines, error)) {
                return false;
            }
        } else if (arg.rfind("--host=", 0) == 0 || (arg.size() > 2 && arg.rfind("-H", 0) == 0)) {
            // The second character tells the two joined forms apart: "--host=h1" loses seven
            // characters and "-Hh1" two, both leaving "h1". A bare "--host=" passes an empty name
            // on to AddMachine.
            if (!AddMachine(arg.substr(arg[1] == '-' ? std::strlen("--host=") : 2), machines,
                            error)) {
                return false;
            }
        } else if (!arg.empty() && (arg.front() == '\\' || arg.front() == '/')) {
            if (!AddMachine(arg, machines, error)) {
                return false;
            }
        } else {
            break;
        }
    }
    return true;
}

std::string UnknownCommand(const std::string& word, bool commandFollows) {
    std::string message = "unknown command '" + word + "'";
    // The name is tested only when a command follows; otherwise the plain message stands.
    if (std::string machine;
        commandFollows && kvwin32::CanonicalMachineName(word, machine) == ERROR_SUCCESS) {
        // A shell leaves h1 of an unquoted \h1 (and \h1 of \\h1, which TakeMachines takes).
        message += "; if " + word + " is a machine, name it -H " + word + " or '\\\\" + word + "'";
    }
    return message;
}

std::string MisplacedGlobal(const std::string& command, const std::vector<std::string>& args,
                            size_t limit) {
    const auto machineWord = [](const std::string& arg) {
        return arg == "-H" || arg == "--host" || arg.rfind("--host=", 0) == 0 ||
               (arg.size() > 2 && arg.rfind("-H", 0) == 0);
    };
    for (size_t i = 0; i < std::min(limit, args.size()); ++i) {
        const std::string& arg = args[i];
        if (i > 0 && !args[i - 1].empty() && args[i - 1].back() == '=') {
            continue;  // an option's value
        }
        if (!machineWord(arg) && arg != "--user" && arg != "--root") {
            continue;
        }
        // Worked on as a copy, since `args` is still the caller's. For command "query" with "-H h1
        // Spooler", `moved` becomes "-H h1", two words are erased and the example reads "kvetto-sc
        // -H h1 query Spooler". A -H at the very end has no host to take along, so only one word
        // moves.
        std::vector<std::string> rest = args;
        std::string moved = arg;
        size_t taken = 1;
        if ((arg == "-H" || arg == "--host") && i + 1 < args.size()) {
            moved += " " + args[i + 1];
            taken = 2;
        }
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i),
                   rest.begin() + static_cast<std::ptrdiff_t>(i + taken));
        std::string example = "kvetto-sc " + moved + " " + command;
        for (const std::string& word : rest) {
            // Without quotes an empty word would vanish from the example and one with blanks would
            // read as several.
            example += " " + (word.empty() || word.find_first_of(" \t'\"") != std::string::npos
                                  ? "'" + word + "'"
                                  : word);
        }
        return moved + (machineWord(arg) ? " names a machine, which" : "") +
               " goes before the command: " + example;
    }
    return {};
}

bool TakeSwitches(std::vector<std::string>& args, Switches& switches, std::string& error,
                  bool keepOthers) {
    // Collected apart and swapped in at the end, so a failure leaves `args` untouched, though
    // `switches` may already hold earlier settings.
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--no-wait") {
            switches.noWait = true;
        } else if (arg == "--status-code") {
            switches.statusCode = true;
        } else if (arg == "--json") {
            switches.json = true;
        } else if (arg == "--with-dependents") {
            switches.withDependents = true;
        } else if (arg == "--timeout" || arg.rfind("--timeout=", 0) == 0) {
            std::string value;
            if (arg == "--timeout") {
                if (i + 1 >= args.size()) {
                    error = "--timeout needs a number of seconds";
                    return false;
                }
                value = args[++i];
            } else {
                value = arg.substr(std::strlen("--timeout="));
            }
            char* end = nullptr;
            const long seconds = std::strtol(value.c_str(), &end, 10);
            // strtol stops at the first character it can't use, so "30s" leaves `end` on the 's'
            // and is refused. A number too large for long comes back as the largest or smallest
            // long, which the range check catches.
            if (value.empty() || *end != '\0' || seconds < 1 || seconds > 86400) {
                error = "bad value '" + value + "' for --timeout (1 to 86400 seconds)";
                return false;
            }
            switches.timeoutSeconds = static_cast<int>(seconds);
            // Lets a caller tell an explicit --timeout 30 from the default of 30.
            switches.timeoutGiven = true;
        } else if (!keepOthers && arg.size() > 2 && arg.rfind("--", 0) == 0) {
            error = "unknown option '" + arg + "'";
            return false;
        } else {
            rest.push_back(arg);
        }
    }
    args.swap(rest);
    return true;
}

}  // namespace kvsc
