// A local user plants libraries under the names our programs need in a directory that
// everyone may write; root then runs the programs from there. The loader must never look
// in the current directory, and the programs must still do their work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/Untrusted.h"
#include "win32/win32.h"

namespace {

struct Outcome {
    int status = -1;  // the exit code, or 128 + signal
    std::string output;
};

// Runs `argv` from `dir` (stdout and stderr together) and waits for it.
Outcome RunIn(const std::string& dir, const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        if (::chdir(dir.c_str()) == 0) {
            ::execv(args[0], args.data());
        }
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    Outcome outcome;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        outcome.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// Stops the manager that a client started on demand in the test's platform root.
void StopOnDemandManager() {
    std::ifstream lock(std::string(std::getenv("KVETTO_ROOT")) + "/scm.lock");
    pid_t pid = 0;
    if (lock >> pid && pid > 0) {
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
            ::usleep(10000);
        }
    }
}

TEST(PlantedLibrary, ProgramsRunFromAWritableDirectoryNeverLoadIt) {
    if (!kvtest::CanDropPrivileges()) {
        GTEST_SKIP() << "needs root to drop a child to another user";
    }
    // A directory like /tmp: everyone may create files in it.
    kvtest::TempDir shared;
    ASSERT_EQ(::chmod(shared.Str().c_str(), 01777), 0);
    // The untrusted user plants the libraries of the layer and of its dependencies. It
    // brings its library along: the build tree may lie where it cannot read.
    const std::string dir = shared.Str();
    std::ifstream plantedFile(PLANTED_PATH, std::ios::binary);
    const std::string planted((std::istreambuf_iterator<char>(plantedFile)), {});
    ASSERT_FALSE(planted.empty()) << PLANTED_PATH;
    ASSERT_EQ(kvtest::RunAsNobody([&dir, &planted] {
                  for (const char* name : {"libkvwin32.so", "libsqlite3.so.0", "libasound.so.2"}) {
                      std::ofstream out(dir + "/" + name, std::ios::binary);
                      out << planted;
                      if (!out.flush()) {
                          return 1;
                      }
                  }
                  return 0;
              }),
              0);

    const std::string bin = PROGRAM_DIR;
    struct Case {
        std::vector<std::string> argv;
        const char* expected;  // in the output of the program's own work
    };
    const Case cases[] = {
        {{bin + "/kvetto-sc", "--help"}, "query"},
        {{bin + "/kvetto-scm", "--help"}, "--foreground"},
        {{bin + "/KvettoTone", "--help"}, "-Install"},
        // A real request: the tool starts the manager on demand, from the same directory.
        {{bin + "/kvetto-sc", "query"}, ""},
    };
    for (const Case& c : cases) {
        const Outcome outcome = RunIn(dir, c.argv);
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        EXPECT_EQ(outcome.output.find("planted library loaded"), std::string::npos)
            << outcome.output;
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_NE(outcome.output.find(c.expected), std::string::npos) << outcome.output;
    }
    StopOnDemandManager();
}

// The check above could pass for the wrong reason if the planted copy could not load at
// all; loaded on purpose, it does run.
TEST(PlantedLibrary, ThePlantedCopyRunsWhenLoadedOnPurpose) {
    kvtest::TempDir dir;
    std::filesystem::copy_file(PLANTED_PATH, dir.Path() / "libsqlite3.so.0");
    const std::string withPath = "LD_LIBRARY_PATH=" + dir.Str();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::putenv(const_cast<char*>(withPath.c_str()));
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execl(PROGRAM_DIR "/kvetto-sc", "kvetto-sc", "--help", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 66);
}

}  // namespace
