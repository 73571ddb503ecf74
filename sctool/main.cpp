// kvetto-sc: the command-line tool of the service manager. main takes the global options
// and the machine names, looks the verb up in the table (Verbs.h), checks the command line
// against its row and its handler, opens what the row asks for and runs the handler's call.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sctool/FanOut.h"
#include "sctool/Output.h"
#include "sctool/ScCalls.h"
#include "sctool/Verbs.h"
#include "win32/win32.h"

namespace {

// Which manager this run talks to, and with which rights.
void DescribeManager(std::FILE* out, const char* chosenBy) {
    const std::string root = kvwin32::PlatformRoot();
    if (chosenBy == nullptr) {
        std::fprintf(out, "the system manager of %s", root.c_str());
    } else {
        std::fprintf(out, "the manager of %s (chosen by %s)", root.c_str(), chosenBy);
    }
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        std::fprintf(out, ", which does not exist\n");
        return;
    }
    std::fputs(kvwin32::StoresBrokered() ? ", with query rights only\n" : ", with every right\n",
               out);
}

// --user and --root before the command; gives the index of the command.
int GlobalOptions(int argc, char** argv, bool& describe, const char*& chosenBy) {
    chosenBy = std::getenv("KVETTO_ROOT") != nullptr && *std::getenv("KVETTO_ROOT") != '\0'
                   ? "KVETTO_ROOT"
                   : nullptr;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0) {
            describe = true;
        } else if (std::strcmp(argv[i], "--user") == 0) {
            std::string message;
            if (kvwin32::EnsureUserStateRoot(message) != ERROR_SUCCESS) {
                std::fprintf(stderr, "kvetto-sc: %s\n", message.c_str());
                return -1;
            }
            ::setenv("KVETTO_ROOT", kvwin32::UserStateRoot().c_str(), 1);
            chosenBy = "--user";
        } else {
            break;
        }
    }
    return i;
}

// Opens what the call needs and runs it.
int Run(const kvsc::Verb& verb, const kvsc::Invocation& invocation, const kvsc::Call& call) {
    if (call.opens == kvsc::Opens::kNothing) {
        return call.run(kvsc::Opened{});
    }
    kvsc::ScHandle manager(
        OpenSCManagerA(invocation.Machine(), nullptr, kvsc::ManagerAccess(verb)));
    if (!manager) {
        return kvsc::FailOpening("OpenSCManager", kvsc::ManagerAccess(verb), true,
                                 invocation.Machine());
    }
    const std::string name = invocation.Name();
    kvsc::ScHandle service(call.opens == kvsc::Opens::kService
                               ? OpenServiceA(manager.Get(), name.c_str(), verb.serviceAccess)
                               : nullptr);
    if (call.opens == kvsc::Opens::kService && !service) {
        return kvsc::FailOpening("OpenService " + name, verb.serviceAccess, false,
                                 invocation.Machine());
    }
    return call.run(kvsc::Opened{manager.Get(), service.Get()});
}

}  // namespace

int main(int argc, char** argv) {
    bool describe = false;
    const char* chosenBy = nullptr;
    int next = GlobalOptions(argc, argv, describe, chosenBy);
    if (next < 0) {
        return 1;
    }
    if (describe) {
        DescribeManager(stdout, chosenBy);
        if (next == argc) {
            return 0;
        }
    }
    kvsc::Invocation invocation;
    // Machine names come first, as sc takes them.
    const std::vector<std::string> words(argv, argv + argc);
    size_t taken = static_cast<size_t>(next);
    if (std::string error; !kvsc::TakeMachines(words, taken, invocation.machines, error)) {
        return kvsc::Usage(error);
    }
    next = static_cast<int>(taken);
    if (next < argc && std::strcmp(argv[next], "--version") == 0) {
        std::printf("kvetto-sc %s\n", KVETTO_VERSION);
        return 0;
    }
    if (next == argc || std::strcmp(argv[next], "--help") == 0 ||
        std::strcmp(argv[next], "-h") == 0) {
        std::fputs(kvsc::HelpText().c_str(), next == argc ? stderr : stdout);
        if (next < argc) {
            // A fact of this run, not of the program: on standard error, so that what
            // --help prints on standard output (the manual page's source) is the same
            // everywhere.
            std::fflush(stdout);
            std::fprintf(stderr, "\nThis run talks to ");
            DescribeManager(stderr, chosenBy);
        }
        return next == argc ? 2 : 0;
    }
    const kvsc::Verb* verb = kvsc::FindVerb(argv[next]);
    if (verb == nullptr) {
        return kvsc::Usage(kvsc::UnknownCommand(
            argv[next], next + 1 < argc && kvsc::FindVerb(argv[next + 1]) != nullptr));
    }
    invocation.command = kvsc::Lower(argv[next]);
    invocation.args.assign(argv + next + 1, argv + argc);
    // Everything about the command line is checked before anything connects.
    if (const int status = kvsc::CheckArguments(*verb, invocation); status != 0) {
        return status;
    }
    // Only a command that will run may make the system root: a mistyped one leaves the
    // machine as it was.
    if (std::string message;
        !kvwin32::StoresBrokered() && kvwin32::EnsurePlatformRoot(message) != ERROR_SUCCESS) {
        std::fprintf(stderr, "kvetto-sc: %s\n", message.c_str());
        return 1;
    }
    kvsc::Call call;
    call.opens = verb->opens;
    if (const int status = verb->handler(invocation, call); status != 0) {
        return status;
    }
    if (invocation.machines.size() > 1) {
        if (!kvsc::FansOut(invocation)) {
            return kvsc::Usage(
                "several machines take only query, queryex, qc, qfailure, qdescription, log, "
                "start, stop and restart");
        }
        return kvsc::FanOut(invocation, std::vector<std::string>(argv + next, argv + argc));
    }
    return Run(*verb, invocation, call);
}
