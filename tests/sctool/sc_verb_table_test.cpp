// kvetto-sc's verb table against the program built from it: every row is in --help, and a
// command line with too few or too many arguments for a row is a usage error before
// anything connects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sctool/Arguments.h"
#include "sctool/Verbs.h"
#include "tests/support/Programs.h"

namespace kvtest {
namespace {

std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The verb followed by `count` arguments.
std::string WithArguments(const std::string& verb, int count) {
    std::string line = verb;
    for (int i = 0; i < count; ++i) {
        line += " A" + std::to_string(i);
    }
    return line;
}

// Where --help puts the descriptions of the commands.
constexpr size_t kDescriptionColumn = 28;

TEST(ScVerbTableTest, EveryVerbIsInTheHelpAndAWrongArgumentCountIsAUsageError) {
    const auto [helpStatus, help] = RunSc("--help");
    ASSERT_EQ(helpStatus, 0) << help;
    for (const kvsc::Verb& verb : kvsc::Verbs()) {
        SCOPED_TRACE(verb.name);
        const std::string lines = verb.help;
        EXPECT_EQ(lines.rfind(std::string("  ") + verb.name + " ", 0), 0u)
            << "its help begins with its name: " << lines;
        EXPECT_TRUE(help.find(lines) != std::string::npos) << "--help lacks its lines:\n" << lines;
        // The layout help2man makes the manual page's entries of: each heading (a line of
        // the verb; query has two), its description after two spaces or on the next line,
        // and every further line at the description's column (a line elsewhere starts an
        // entry or a paragraph of its own).
        const std::string column(kDescriptionColumn, ' ');
        const std::string heading = std::string("  ") + verb.name + " ";
        bool described = true;
        for (size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
            const std::string line = lines.substr(at, lines.find('\n', at) - at);
            if (line.rfind(heading, 0) == 0) {
                EXPECT_TRUE(described) << "a heading without a description:\n" << lines;
                described = line.find("  ", 2) != std::string::npos;
            } else {
                EXPECT_TRUE(line.rfind(column, 0) == 0 && line.size() > column.size() &&
                            line[column.size()] != ' ')
                    << "a line not at column " << kDescriptionColumn << ": " << line;
                described = true;
            }
        }
        EXPECT_TRUE(described) << "a heading without a description:\n" << lines;
        // A service opened without rights would fail every call made on it.
        if (verb.opens == kvsc::Opens::kService) {
            EXPECT_NE(verb.serviceAccess, 0u);
        }
        // Too few as listed, too many in upper case (verbs are typed in any case).
        std::vector<std::pair<std::string, const char*>> wrong;
        if (verb.minArguments > 0) {
            wrong.emplace_back(WithArguments(verb.name, verb.minArguments - 1), "' needs ");
        }
        if (verb.maxArguments != kvsc::kAnyNumber) {
            wrong.emplace_back(WithArguments(Upper(verb.name), verb.maxArguments + 1),
                               "too many arguments for '");
        }
        for (const auto& [args, message] : wrong) {
            const auto [status, out] = RunSc(args);
            EXPECT_EQ(status, 2) << args << ": " << out;
            EXPECT_NE(out.find(message), std::string::npos) << args << ": " << out;
            EXPECT_NE(out.find("(try --help)"), std::string::npos) << args << ": " << out;
        }
    }
    // No manager was started in the run's platform root, nor asked anything.
    const std::filesystem::path root = std::getenv("KVETTO_ROOT");
    struct stat st {};
    EXPECT_NE(::stat((root / "scm.lock").c_str(), &st), 0);
    EXPECT_NE(::stat((root / "registry.db").c_str(), &st), 0);
}

// Every way a command line names a machine, as a shell hands it over, becomes the one name
// that OpenSCManagerA takes; what only looks like a machine is refused with the forms that
// work, before anything connects.
TEST(ScMachineNamesTest, EveryFormOfAMachineNameAndWhatIsNone) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> machines;
        size_t next;        // the first argument that is no machine
        const char* error;  // part of the message, or nullptr
    };
    const Case cases[] = {
        {{"-H", "h1", "query"}, {R"(\\h1)"}, 2, nullptr},
        {{"-Hroot@h1", "query"}, {R"(\\root@h1)"}, 1, nullptr},
        {{"--host", "h1.example.org", "qc"}, {R"(\\h1.example.org)"}, 2, nullptr},
        {{"--host=h1"}, {R"(\\h1)"}, 1, nullptr},
        {{R"(\\h1)", "query"}, {R"(\\h1)"}, 1, nullptr},
        {{R"(\h1)", "query"}, {R"(\\h1)"}, 1, nullptr},  // what a shell leaves of \\h1
        {{"//h1", "-H", "h2", R"(\\h3)", "query"}, {R"(\\h1)", R"(\\h2)", R"(\\h3)"}, 4, nullptr},
        {{"query", "-H", "h1"}, {}, 0, nullptr},  // after the command they are its own
        {{R"(\\\h1)", "query"}, {}, 0, R"('\\\h1' is no machine name)"},
        {{"/h1", "query"}, {}, 0, "'/h1' is no machine name"},
        {{"//", "query"}, {}, 0, "'//' is no machine name"},
        {{R"(\\-oProxyCommand=id)", "query"}, {}, 0, "is no machine name"},
        {{"-H", "-F/etc/passwd", "query"}, {}, 0, "'-F/etc/passwd' is no machine name"},
        {{"-H", "h1;id", "query"}, {}, 0, "'h1;id' is no machine name"},
        {{"-H"}, {}, 0, "-H needs a machine"},
    };
    for (const Case& c : cases) {
        const std::string line = testing::PrintToString(c.args);
        size_t next = 0;
        std::vector<std::string> machines;
        std::string error;
        const bool taken = kvsc::TakeMachines(c.args, next, machines, error);
        EXPECT_EQ(taken, c.error == nullptr) << line << ": " << error;
        if (c.error != nullptr) {
            EXPECT_NE(error.find(c.error), std::string::npos) << line << ": " << error;
            EXPECT_NE(error.find("-H HOST"), std::string::npos) << line << ": " << error;
            continue;
        }
        EXPECT_EQ(machines, c.machines) << line;
        EXPECT_EQ(next, c.next) << line;
    }
    // Through a shell, as a user types them: the one backslash left of \\h1 names a
    // machine (the next word is then the command), a name without any gets a hint, and
    // three backslashes are refused.
    struct Typed {
        const char* line;
        const char* said;
    };
    const Typed typed[] = {
        {R"(\\h1 nosuchverb)", "unknown command 'nosuchverb'"},
        {"h1 query", "if h1 is a machine, name it -H h1"},
        {R"(\\\\\\h1 query)", R"('\\\h1' is no machine name)"},
    };
    for (const Typed& t : typed) {
        const auto [status, out] = RunSc(t.line);
        EXPECT_EQ(status, 2) << t.line << ": " << out;
        EXPECT_NE(out.find(t.said), std::string::npos) << t.line << ": " << out;
    }
}

}  // namespace
}  // namespace kvtest
