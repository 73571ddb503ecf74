/*
 * Holds the command line's rules as a table with one row for each verb, and answers from it what a
 * verb accepts, which manager rights it needs and what --help says. FindVerb turns a typed name
 * into a row; CheckArguments then measures the invocation against that row, taking the switches
 * out of it on the way, and ManagerAccess reads the rights from the same row. Nothing here
 * connects or runs a handler: a row only carries the handler's address. The table is constant, so
 * the functions share no state that changes.
 */
#include "sctool/Verbs.h"

#include "sctool/Output.h"
#include "sctool/VerbHandlers.h"

namespace kvsc {

namespace {

// Ends just before the verbs' own lines, so the global options stand above them. The defaults it
// quotes and the verbs it lists for several machines are plain words, not derived from the table
// or the settings: a change to either has to be repeated here. Backslashes are doubled for C++, so
// the four before the quoted HOST print as two.
const char kHelpHead[] =
    "Usage: kvetto-sc [--user] [--root] [-H [USER@]HOST...] COMMAND [SERVICE] [OPTIONS]\n"
    "\n"
    "kvetto-sc talks to the system manager (of /var/lib/kvetto); a user other than root may\n"
    "query it and read its event log. A per-user manager is used only when chosen: with\n"
    "KVETTO_ROOT naming its root, or with --user (the root in $XDG_STATE_HOME/kvetto, else\n"
    "~/.local/state/kvetto).\n"
    "\n"
    "-H HOST (before the command; also //HOST, or '\\\\HOST' quoted: a shell leaves \\HOST of\n"
    "an unquoted \\\\HOST, which is taken too) talks to the system manager of another machine\n"
    "over ssh, as the SSH login there, with the rights that login has on that machine; log\n"
    "reads that machine's event log so, -f included. Several machines (-H A -H B) take query,\n"
    "queryex, qc, qfailure, qdescription, log (without -f), start, stop and restart, asked 8\n"
    "at a time: a list of services is one table with a column for the machine, any other\n"
    "answer is shown under the machine's name (with --json an array of {machine, result or\n"
    "error}), in the order given; a machine that fails is named with its error, the others\n"
    "are still shown, and the exit status is that of the first that failed. A machine's\n"
    "ssh connection is kept after its last use and shared by the calls of every process of\n"
    "the user. The ssh program, its options, the connect timeout, how long an idle connection\n"
    "is kept and the remote command are [Remote] SshProgram, SshOptions, ConnectTimeout\n"
    "(seconds), ConnectionPersist (seconds, 0: never kept) and RemoteCommand in the root's\n"
    "platform.ini (default: ssh, none, 10, 60, kvetto-scm --stdio).\n"
    "\n"
    "  --user                    use the per-user manager of the calling user\n"
    "  --root                    say which manager kvetto-sc talks to, and with which rights\n";

// The --help line stands here so that it follows the last verb. An exit status has 8 bits, hence
// the modulo: error 1060 is seen as 1060 - 4 * 256 = 36. The minimum of 1 keeps a multiple of 256
// from looking like success.
const char kHelpTail[] =
    "  --help                    this text\n"
    "\n"
    "Commands are not case-sensitive. Exit status: 0 on success, the Windows error code (modulo\n"
    "256, at least 1) when the manager refuses, 2 for a usage error.\n";

// A field that a row leaves out takes its default from Verb: shutdown names no counts, so it
// accepts no argument at all. A reading verb must set readOnly itself, or the manager is asked for
// every right and users with query rights alone are shut out. The serviceAccess field counts only
// beside Opens::kService, so rows that open just the manager leave it 0. The fields have to keep
// the order in which Verb declares them, as designated initializers require.
constexpr Verb kVerbs[] = {
    {.name = "query",
     .maxArguments = kAnyNumber,
     .switches = kStatusCode | kJson,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_QUERY_STATUS,
     .readOnly = true,
     .handler = HandleQuery,
     .help = "  query [SERVICE] [--status-code] [--json]\n"
             "                            the state of one service; with --status-code the exit\n"
             "                            status says it: 0 RUNNING, 3 any other state\n"
             "  query [type= own|share|all] [state= active|inactive|all]\n"
             "                            the state of every service that matches (default: "
             "all);\n"
             "                            --json (also of queryex, qc, qfailure, qdescription, "
             "log):\n"
             "                            the same as JSON, the stored text as it is\n"},
    {.name = "queryex",
     .maxArguments = kAnyNumber,
     .switches = kStatusCode | kJson,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_QUERY_STATUS,
     .readOnly = true,
     .handler = HandleQueryEx,
     .help = "  queryex [SERVICE] [--status-code] [--json], queryex [type= ...] [state= ...]\n"
             "                            the same with the process id; for one running service\n"
             "                            also its processes, their memory and CPU time\n"},
    {.name = "qc",
     .minArguments = 1,
     .maxArguments = 1,
     .switches = kJson,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_QUERY_CONFIG,
     .readOnly = true,
     .handler = HandleQueryConfig,
     .help = "  qc SERVICE [--json]       the registration of a service\n"},
    {.name = "create",
     .minArguments = 1,
     .maxArguments = kAnyNumber,
     .opens = Opens::kManager,
     .handler = HandleCreate,
     .help = "  create SERVICE binPath= PATH [option= value]...\n"
             "                            register a service; its options are those of config\n"},
    {.name = "config",
     .minArguments = 1,
     .maxArguments = kAnyNumber,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_CHANGE_CONFIG,
     .handler = HandleConfig,
     .help = "  config SERVICE option= value...\n"
             "                            change the registration of a service; options:\n"
             "                            binPath= DisplayName= type= (own|share)\n"
             "                            start= (auto|delayed-auto|demand|disabled)\n"
             "                            error= (ignore|normal|severe|critical) group=\n"
             "                            depend= (A/B/+Group) obj= (account) password=\n"
             "                            env= NAME=VALUE... (the variables its host gets\n"
             "                            beside PATH, LANG, HOME, USER, LOGNAME, SHELL and\n"
             "                            KVETTO_ROOT; env= \"\" removes them)\n"
             "                            binPath= is the program's absolute path and its\n"
             "                            arguments (create and config), split by Windows'\n"
             "                            rules, not a shell's: only double quotes group\n"
             "                            words (and are removed); single quotes,\n"
             "                            backslashes, ; and $ are ordinary characters. A\n"
             "                            shell command line, typed in a shell:\n"
             "                            binPath= \"/bin/sh -c \\\"echo hi; exit 3\\\"\"\n"},
    {.name = "start",
     .minArguments = 1,
     .maxArguments = kAnyNumber,
     .passesOn = true,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_ALL_ACCESS,
     .handler = HandleStart,
     .help = "  start SERVICE [ARG...]    start a service with arguments\n"},
    {.name = "stop",
     .minArguments = 1,
     .maxArguments = 1,
     .switches = kNoWait | kTimeout | kWithDependents,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_ALL_ACCESS,
     .handler = HandleStop,
     .help = "  stop SERVICE [--no-wait] [--timeout SECONDS] [--with-dependents]\n"
             "                            stop a service and wait (default 30 s) until it has "
             "stopped;\n"
             "                            --with-dependents first stops the running services "
             "that\n"
             "                            depend on it (those that need them first), each "
             "waited for\n"},
    {.name = "restart",
     .minArguments = 1,
     .maxArguments = 1,
     .switches = kTimeout,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_ALL_ACCESS,
     .handler = HandleRestart,
     .help = "  restart SERVICE [--timeout SECONDS]\n"
             "                            stop a service, wait until it has stopped, start it "
             "again\n"},
    {.name = "pause",
     .minArguments = 1,
     .maxArguments = 1,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_ALL_ACCESS,
     .handler = HandlePause,
     .help = "  pause SERVICE             pause a service\n"},
    {.name = "continue",
     .minArguments = 1,
     .maxArguments = 1,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_ALL_ACCESS,
     .handler = HandleContinue,
     .help = "  continue SERVICE          continue a paused service\n"},
    {.name = "interrogate",
     .minArguments = 1,
     .maxArguments = 1,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_ALL_ACCESS,
     .handler = HandleInterrogate,
     .help = "  interrogate SERVICE       ask a service to report its state now\n"},
    {.name = "control",
     .minArguments = 2,
     .maxArguments = 2,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_ALL_ACCESS,
     .handler = HandleControl,
     .help = "  control SERVICE CODE      send a custom control (128-255)\n"},
    {.name = "delete",
     .minArguments = 1,
     .maxArguments = 1,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_ALL_ACCESS,
     .handler = HandleDelete,
     .help = "  delete SERVICE            mark a service for deletion\n"},
    {.name = "enumdepend",
     .minArguments = 1,
     .maxArguments = 1,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_ENUMERATE_DEPENDENTS,
     .readOnly = true,
     .handler = HandleEnumDepend,
     .help = "  enumdepend SERVICE        the services that depend on a service, those to stop\n"
             "                            first\n"},
    {.name = "GetDisplayName",
     .minArguments = 1,
     .maxArguments = 1,
     .opens = Opens::kManager,
     .readOnly = true,
     .handler = HandleGetDisplayName,
     .help = "  GetDisplayName SERVICE    the display name of a service\n"},
    {.name = "GetKeyName",
     .minArguments = 1,
     .maxArguments = 1,
     .opens = Opens::kManager,
     .readOnly = true,
     .handler = HandleGetKeyName,
     .help = "  GetKeyName DISPLAYNAME    the service name of a display name\n"},
    {.name = "failure",
     .minArguments = 1,
     .maxArguments = kAnyNumber,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_ALL_ACCESS,
     .handler = HandleFailure,
     .help = "  failure SERVICE reset= SECONDS|infinite actions= restart/MS/none/MS...\n"
             "                            what the manager does when the service fails: the "
             "nth\n"
             "                            failure within the reset period takes the nth action "
             "(the\n"
             "                            last one repeats); actions= \"\" removes them\n"},
    {.name = "qfailure",
     .minArguments = 1,
     .maxArguments = 1,
     .switches = kJson,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_QUERY_CONFIG,
     .readOnly = true,
     .handler = HandleQueryFailure,
     .help = "  qfailure SERVICE [--json]\n                            the failure actions\n"},
    {.name = "failureflag",
     .minArguments = 2,
     .maxArguments = 2,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_ALL_ACCESS,
     .handler = HandleFailureFlag,
     .help = "  failureflag SERVICE 0|1   1: a stop with an exit code counts as a failure too\n"},
    {.name = "qfailureflag",
     .minArguments = 1,
     .maxArguments = 1,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_QUERY_CONFIG,
     .readOnly = true,
     .handler = HandleQueryFailureFlag,
     .help = "  qfailureflag SERVICE      that flag\n"},
    {.name = "description",
     .minArguments = 2,
     .maxArguments = 2,
     .passesOn = true,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_ALL_ACCESS,
     .handler = HandleDescription,
     .help = "  description SERVICE TEXT  the description (\"\" removes it)\n"},
    {.name = "qdescription",
     .minArguments = 1,
     .maxArguments = 1,
     .switches = kJson,
     .opens = Opens::kService,
     .serviceAccess = SERVICE_QUERY_CONFIG,
     .readOnly = true,
     .handler = HandleQueryDescription,
     .help = "  qdescription SERVICE [--json]\n                            the description\n"},
    {.name = "shutdown",
     .opens = Opens::kManager,
     .handler = HandleShutdown,
     .help = "  shutdown                  stop every service (each gets its shutdown control "
             "first)\n"
             "                            and then the manager; root only\n"},
    {.name = "log",
     .maxArguments = kAnyNumber,
     .switches = kJson,
     .ownLongOptions = true,
     .opens = Opens::kNothing,
     .readOnly = true,
     .handler = HandleLog,
     .help =
         "  log [-n N] [-f] [--verbose] [FILTER]...\n"
         "                            the newest N entries (default 20) of the event log that\n"
         "                            match every FILTER, in local time: --since TIME,\n"
         "                            --service NAME, --source NAME, --type error|warning|info;\n"
         "                            -f follows new ones until Ctrl-C; TIME: YYYY-MM-DD\n"
         "                            [HH:MM[:SS]], HH:MM[:SS], today, yesterday, -30s, -10m,\n"
         "                            -2h, -1d; --json: an array of entries (with -f, one object\n"
         "                            a line); an entry whose source names message files\n"
         "                            (EventMessageFile) shows its message; --verbose says\n"
         "                            why one is not used\n"},
};

// The switch rules that are not one verb's: --no-wait and --timeout belong to the verbs
// that wait for a stop, --status-code to query.
int CheckSwitches(const Verb& verb, const Invocation& invocation) {
    // The first mismatch is the only one reported. The messages name their verbs by hand, so
    // giving a row another switch bit can mean changing the matching text as well.
    const Switches& given = invocation.switches;
    // The kTimeout bit stands for both switches here; a row with kNoWait but without kTimeout
    // would have its --no-wait refused.
    if ((given.noWait || given.timeoutGiven) && (verb.switches & kTimeout) == 0) {
        return Usage("--no-wait and --timeout are for stop and restart, not " + invocation.command);
    }
    // Only a verb with kTimeout gets this far with --no-wait, which keeps the wording true:
    // restart --no-wait is answered here, while query --no-wait was turned away above. With the
    // two tests swapped, the user would read that query always waits for the stop.
    if (given.noWait && (verb.switches & kNoWait) == 0) {
        return Usage(invocation.command + " always waits for the stop");
    }
    // Only stop's row has this bit, so restart is refused here.
    if (given.withDependents && (verb.switches & kWithDependents) == 0) {
        return Usage("--with-dependents is for stop, not " + invocation.command);
    }
    // The bit decides, not the name in the message: queryex carries it too and passes.
    if (given.statusCode && (verb.switches & kStatusCode) == 0) {
        return Usage("--status-code is for query, not " + invocation.command);
    }
    // Of the verbs that take switches, stop and restart are the ones refused here. A verb with
    // none, such as pause, never reaches this check: in pause Foo --json the word stays an
    // argument and fails on the count, two given where one is allowed.
    if (given.json && (verb.switches & kJson) == 0) {
        return Usage("--json is for query, queryex, qc, qfailure, qdescription and log, not " +
                     invocation.command);
    }
    return 0;
}

}  // namespace

// The table lives as long as the program, so a caller may keep the span or pointers into it.
std::span<const Verb> Verbs() {
    return kVerbs;
}

const Verb* FindVerb(const std::string& name) {
    // Both sides are lowered because the table has names in mixed case: getdisplayname has to find
    // the row GetDisplayName.
    const std::string wanted = Lower(name);
    // The first match wins, so of two names that differ only in case the later row would never be
    // found.
    for (const Verb& verb : kVerbs) {
        if (Lower(verb.name) == wanted) {
            return &verb;
        }
    }
    return nullptr;
}

DWORD ManagerAccess(const Verb& verb) {
    // Depends on readOnly alone, not on what the row opens: pause and create ask for the same
    // rights.
    return verb.readOnly ? SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE
                         : SC_MANAGER_ALL_ACCESS;
}

// The order of the steps matters. Misplaced global options are looked for in the arguments as
// typed, then the switches are taken out, and only then is the count compared, since it must cover
// the real arguments alone: qc Foo --json arrives with two and is measured as one. Option values
// and codes are left to the verb's handler. A failed check can leave the invocation with its
// switches already removed.
int CheckArguments(const Verb& verb, Invocation& invocation) {
    // A machine or --user after the command would otherwise be taken for a service or an
    // argument, and fail far from the cause (or, for a stop, act on this machine).
    if (const std::string misplaced = MisplacedGlobal(invocation.command, invocation.args,
                                                      verb.passesOn ? 1 : invocation.args.size());
        !misplaced.empty()) {
        // For a verb that passes its arguments on, only the first is searched: start --user Foo
        // ends here, while start Foo --user hands --user to the service.
        return Usage(misplaced);
    }
    // Start arguments and option values are the service's and the manager's: only the verbs
    // that take switches look for them.
    if (verb.switches != 0) {
        // The last argument is true for log alone, whose --since, --service and other filters stay
        // among the arguments for HandleLog.
        if (std::string error;
            !TakeSwitches(invocation.args, invocation.switches, error, verb.ownLongOptions)) {
            return Usage(error);
        }
        // Runs once the whole line has been searched, so a switch is judged alike wherever it
        // stood.
        if (const int status = CheckSwitches(verb, invocation); status != 0) {
            return status;
        }
    }
    const std::string& command = invocation.command;
    // Signed like the row's counts: kAnyNumber is -1, which an unsigned comparison would turn into
    // a huge number.
    const int given = static_cast<int>(invocation.args.size());
    // A minimum of 0 cannot fail, which lets query go without a service. For control Foo the
    // message says that 'control' needs 2 arguments.
    if (given < verb.minArguments) {
        return Usage("'" + command + "' needs " +
                     (verb.minArguments == 1 ? std::string("a service name")
                                             : std::to_string(verb.minArguments) + " arguments"));
    }
    // The test for kAnyNumber has to come first: as -1 it is below every count and would index
    // before the first argument. Indexes start at 0, so args[maxArguments] is the first argument
    // too many: qc Foo Bar gives 2 against a maximum of 1, and args[1] is Bar.
    if (verb.maxArguments != kAnyNumber && given > verb.maxArguments) {
        return Usage("too many arguments for '" + command + "': '" +
                     invocation.args[verb.maxArguments] + "'");
    }
    // A handler may now rely on the number of arguments but not on their content: an empty string
    // counts as one, as description Foo "" needs.
    return 0;
}

std::string HelpText() {
    std::string text = kHelpHead;
    // The texts are joined with nothing between them, so each has to end in its own line break or
    // the next verb would run on in the same line. A row without help would work but stay
    // unlisted.
    for (const Verb& verb : kVerbs) {
        text += verb.help;
    }
    return text + kHelpTail;
}

}  // namespace kvsc
