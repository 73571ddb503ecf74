/*
 * Runs one command on several machines by starting this same program once for each, and merges
 * what the copies print. FanOut decides the form of the result, RunOnMachines starts the children
 * and gathers their output through pipes, and the results stay in the order the machines were
 * given. Errors are printed first, each line under its machine's name; then come a merged table, a
 * JSON array or one text block for each machine. Nothing is printed until the last child has
 * ended. The exit status is the first non-zero one in machine order.
 */
#include "sctool/FanOut.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sctool/Output.h"
#include "sctool/ScText.h"

extern char** environ;

namespace kvsc {

namespace {

using nlohmann::json;

// What one machine's kvetto-sc printed, and how it ended.
struct MachineRun {
    std::string machine;
    pid_t pid = -1;
    // The read ends of the child's two pipes; -1 before the start and again after closing.
    // RunOnMachines takes a child as finished when both are -1.
    int outFd = -1;
    int errFd = -1;
    std::string out;
    std::string err;
    // The child's exit status, or 1 when it could not be started or did not exit normally.
    int status = 0;
};

// Tells a listing from a query for one service: no arguments, or a first one ending in '=' such as
// "state=", means a list, while "query svc" names a service. Only listings can be merged into one
// table.
bool ListsServices(const Invocation& invocation) {
    const std::vector<std::string>& args = invocation.args;
    return (invocation.command == "query" || invocation.command == "queryex") &&
           (args.empty() || (!args[0].empty() && args[0].back() == '='));
}

// Starts this program for one machine with its output to pipes; false (the reason in its
// err) when it cannot be started.
bool Spawn(MachineRun& run, const std::vector<std::string>& command) {
    std::vector<std::string> words = {"kvetto-sc", run.machine};
    words.insert(words.end(), command.begin(), command.end());
    // The pointers lead into words, so words must not change from here until the child is started.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    // Close-on-exec keeps these descriptors out of the other children. A write end inherited by
    // one of them would hold the pipe open, and its end would not be seen until that child ended
    // too. The copies made by adddup2 do not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        run.err = std::string("kvetto-sc: no pipe: ") + std::strerror(errno) + "\n";
        return false;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        run.err = std::string("kvetto-sc: no pipe: ") + std::strerror(errno) + "\n";
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The path names the running program itself, so the child is the same binary whatever PATH
    // says. The result is an error number and not -1 with errno, which is why strerror gets it
    // directly.
    const int spawned =
        posix_spawn(&run.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    // The parent's write ends are closed next, whether or not the start worked: a read reports the
    // end of a pipe only once no writer is left.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        run.err =
            std::string("kvetto-sc: cannot start kvetto-sc: ") + std::strerror(spawned) + "\n";
        ::close(out[0]);
        ::close(err[0]);
        run.pid = -1;
        return false;
    }
    run.outFd = out[0];
    run.errFd = err[0];
    return true;
}

// Runs `command` for every machine, at most kMaxMachinesAtOnce at once, and collects what
// each printed until it ended.
std::vector<MachineRun> RunOnMachines(const std::vector<std::string>& machines,
                                      const std::vector<std::string>& command) {
    // Sized once and never resized, because the loop below keeps pointers to the elements while it
    // polls. Each result has its machine's index.
    std::vector<MachineRun> runs(machines.size());
    size_t next = 0;
    size_t running = 0;
    for (;;) {
        // Runs on every turn of the outer loop, so a finished child's place goes to the next
        // machine at once and not after a whole batch.
        while (running < kMaxMachinesAtOnce && next < runs.size()) {
            MachineRun& run = runs[next++];
            run.machine = machines[next - 1];
            if (Spawn(run, command)) {
                ++running;
            } else {
                // A child that never started takes no place and has no pipes; its reason is
                // already in err.
                run.status = 1;
            }
        }
        if (running == 0) {
            return runs;
        }
        std::vector<pollfd> fds;
        // Runs parallel to fds: entry i says where the bytes read from fds[i] belong.
        std::vector<std::pair<MachineRun*, bool>> owners;  // the run, and whether it is stdout
        for (MachineRun& run : runs) {
            for (const bool isOut : {true, false}) {
                const int fd = isOut ? run.outFd : run.errFd;
                if (fd >= 0) {
                    fds.push_back(pollfd{fd, POLLIN, 0});
                    owners.emplace_back(&run, isOut);
                }
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            std::perror("kvetto-sc: poll");
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            // The entries start with revents at 0, so an interrupted poll leads to no read and the
            // lists are built again.
            if (fds[i].revents == 0) {
                continue;
            }
            auto& [run, isOut] = owners[i];
            char buffer[8192];
            // One read for each ready pipe and turn serves both outputs of every child side by
            // side; draining one to its end first could leave a child blocked on the other, full
            // pipe. A hang-up also lands here, and reads go on until the remaining bytes are taken
            // and 0 comes back.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (isOut ? run->out : run->err).append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ::close(fds[i].fd);
            (isOut ? run->outFd : run->errFd) = -1;
            // The child is waited for only when both pipes are done, so its output is complete by
            // the time its place is given away.
            if (run->outFd < 0 && run->errFd < 0) {
                int status = 0;
                while (::waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
                }
                run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
                --running;
            }
        }
    }
}

// A machine's standard error on ours, each line after the machine's name.
void ReportErrors(const MachineRun& run) {
    size_t start = 0;
    while (start < run.err.size()) {
        size_t end = run.err.find('\n', start);
        // A last line without a line break still counts. With one, start reaches the size and no
        // empty line is added.
        end = end == std::string::npos ? run.err.size() : end;
        std::string line = run.err.substr(start, end - start);
        // The child's own prefix is dropped so that it does not appear twice: "kvetto-sc: no pipe"
        // from m1 becomes "kvetto-sc: m1: no pipe".
        if (line.rfind("kvetto-sc: ", 0) == 0) {
            line.erase(0, std::strlen("kvetto-sc: "));
        }
        std::fprintf(stderr, "kvetto-sc: %s: %s\n", run.machine.c_str(), line.c_str());
        start = end + 1;
    }
}

// The services of every machine in one table with a column for the machine, from what
// each one's query --json gave.
void PrintTable(const std::vector<MachineRun>& runs, bool ex) {
    struct Line {
        // Points into runs, which outlives the lines; the row is a copy, as the parsed document is
        // gone after each machine.
        const std::string* machine;
        json row;
    };
    std::vector<Line> lines;
    size_t machineWidth = std::strlen("MACHINE");
    size_t nameWidth = std::strlen("SERVICE_NAME");
    for (const MachineRun& run : runs) {
        // A failed machine adds no rows; ReportErrors has already shown what it wrote to standard
        // error.
        if (run.status != 0) {
            continue;
        }
        // Parsing without exceptions gives a discarded value for bad text. That is not an array,
        // so such a machine simply adds no rows.
        const json rows = json::parse(run.out, nullptr, false);
        for (const json& row : rows.is_array() ? rows : json::array()) {
            lines.push_back(Line{&run.machine, row});
            machineWidth = std::max(machineWidth, run.machine.size());
            // The width is taken from the printable form, the one printed below, since escaping
            // can make a name longer.
            nameWidth = std::max(nameWidth, Printable(row.value("name", "")).size());
        }
    }
    // The '*' width in printf takes an int, not a size_t.
    const int mw = static_cast<int>(machineWidth);
    const int nw = static_cast<int>(nameWidth);
    if (ex) {
        std::printf("%-*s  %-*s  %-16s  %8s  %s\n", mw, "MACHINE", nw, "SERVICE_NAME", "STATE",
                    "PID", "DISPLAY_NAME");
    } else {
        std::printf("%-*s  %-*s  %-16s  %s\n", mw, "MACHINE", nw, "SERVICE_NAME", "STATE",
                    "DISPLAY_NAME");
    }
    for (const Line& line : lines) {
        const std::string name = Printable(line.row.value("name", ""));
        const std::string state = line.row.value("state", "?");
        const std::string display = Printable(line.row.value("display_name", ""));
        if (ex) {
            // The unsigned default makes value() return an unsigned int, which %8u requires; a row
            // without a pid shows 0.
            std::printf("%-*s  %-*s  %-16s  %8u  %s\n", mw, line.machine->c_str(), nw, name.c_str(),
                        state.c_str(), line.row.value("pid", 0u), display.c_str());
        } else {
            std::printf("%-*s  %-*s  %-16s  %s\n", mw, line.machine->c_str(), nw, name.c_str(),
                        state.c_str(), display.c_str());
        }
    }
}

}  // namespace

// Matches the verb exactly. Verbs not in the list, such as pause, control and shutdown, answer
// false.
bool FansOut(const Invocation& invocation) {
    static const char* const kVerbs[] = {"query", "queryex", "qc",   "qfailure", "qdescription",
                                         "log",   "start",   "stop", "restart"};
    return std::any_of(std::begin(kVerbs), std::end(kVerbs),
                       [&](const char* verb) { return invocation.command == verb; });
}

int FanOut(const Invocation& invocation, const std::vector<std::string>& command) {
    const bool table = ListsServices(invocation) && !invocation.switches.json;
    std::vector<std::string> asked = command;
    if (table) {
        // The table is built from parsed rows, so the children are asked for JSON though the user
        // did not ask for it.
        asked.push_back("--json");
    }
    const std::vector<MachineRun> runs = RunOnMachines(invocation.machines, asked);
    int status = 0;
    for (const MachineRun& run : runs) {
        ReportErrors(run);
        // Keeps the first failure: statuses 0, 5 and 2 give 5.
        status = status == 0 ? run.status : status;
    }
    if (table) {
        PrintTable(runs, invocation.command == "queryex");
    } else if (invocation.switches.json) {
        json out = json::array();
        for (const MachineRun& run : runs) {
            const json result = json::parse(run.out, nullptr, false);
            // An entry has a result only if the child succeeded and its output parses; otherwise
            // it has an error, so every machine appears in the array.
            if (run.status == 0 && !result.is_discarded()) {
                out.push_back({{"machine", run.machine}, {"result", result}});
            } else {
                // The Windows code the machine's kvetto-sc reported (its exit status is only
                // that code modulo 256); null when it reported none.
                DWORD code = 0;
                const bool reported = ReportedError(run.err, code);
                out.push_back(
                    {{"machine", run.machine},
                     {"error",
                      {{"code", reported ? json(code) : json(nullptr)}, {"message", run.err}}}});
            }
        }
        // Error text from a child may not be valid UTF-8, on which dump throws by default; with
        // replace, the bad bytes become replacement characters.
        std::fputs((out.dump(2, ' ', false, json::error_handler_t::replace) + "\n").c_str(),
                   stdout);
    } else {
        // Each machine's block under its name; one that failed before printing has none.
        bool first = true;
        for (const MachineRun& run : runs) {
            // A machine that failed after printing something keeps its block, and one that
            // succeeded with no output still gets its heading.
            if (run.status != 0 && run.out.empty()) {
                continue;
            }
            std::printf("%s%s:\n%s", first ? "" : "\n", run.machine.c_str(), run.out.c_str());
            first = false;
        }
    }
    return status;
}

}  // namespace kvsc
