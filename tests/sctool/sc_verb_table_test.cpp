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

TEST(ScVerbTableTest, EveryVerbIsInTheHelpAndAWrongArgumentCountIsAUsageError) {
    const auto [helpStatus, help] = RunSc("--help");
    ASSERT_EQ(helpStatus, 0) << help;
    for (const kvsc::Verb& verb : kvsc::Verbs()) {
        SCOPED_TRACE(verb.name);
        const std::string lines = verb.help;
        EXPECT_EQ(lines.rfind(std::string("  ") + verb.name + " ", 0), 0u)
            << "its help begins with its name: " << lines;
        EXPECT_TRUE(help.find(lines) != std::string::npos) << "--help lacks its lines:\n" << lines;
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

}  // namespace
}  // namespace kvtest
