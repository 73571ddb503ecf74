/*
 * Exercises the registry calls of win32.h and the store behind them: values, keys, error codes,
 * threads, locking, damaged files, file modes and access by another user. Tests on the Registry
 * fixture share its key_, a fresh key named after the running test, and reach the store through
 * the public calls or, for locking, through a second SQLite connection to registry.db. The
 * remaining tests point KVETTO_ROOT at a temporary directory with OtherRoot, so they can plant,
 * damage or inspect store files without touching the store of the fixture tests. That variable
 * must be set before the tests start, because both the locking test and OtherRoot read it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/Untrusted.h"
#include "win32/eventlog.h"
#include "win32/win32.h"

namespace {

// Narrows an event log query to one source and leaves the other fields at their defaults.
kvwin32::EventLogQuery Query(const char* source) {
    kvwin32::EventLogQuery query;
    query.source = source;
    return query;
}

// Each test works in a key of its own below HKEY_LOCAL_MACHINE.
class Registry : public testing::Test {
  protected:
    void SetUp() override {
        // The test's name becomes the last part of the path, so two tests of this fixture never
        // share a key. Missing parents such as Software are created on the way.
        const std::string name = std::string("Software\\Test\\") +
                                 testing::UnitTest::GetInstance()->current_test_info()->name();
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key_, &disposition),
                  ERROR_SUCCESS);
        // The key must be new. TearDown closes the handle but does not delete the key, so a second
        // run against the same platform root would find it existing and fail here.
        EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    }
    void TearDown() override { RegCloseKey(key_); }

    // Stores the bytes of data exactly as given, with no terminator added. Callers write the NUL
    // into the string and count it: "text\0" with length 5 is stored as 5 bytes.
    LSTATUS Set(const char* name, DWORD type, const std::string& data) {
        return RegSetValueExA(key_, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()));
    }

    HKEY key_ = nullptr;
};

TEST_F(Registry, ValuesOfEveryTypeReadBackExactlyWithoutRegardToCase) {
    // Its four raw bytes, in the machine's own byte order, are the data of the REG_DWORD case
    // below.
    const DWORD number = 0xC0FFEE;
    struct Case {
        const char* name;
        DWORD type;
        std::string data;
    } cases[] = {
        {"String", REG_SZ, std::string("text\0", 5)},
        {"Expand", REG_EXPAND_SZ, std::string("%SystemRoot%\\x\0", 15)},
        {"Multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
        {"Number", REG_DWORD, std::string(reinterpret_cast<const char*>(&number), 4)},
        {"Binary", REG_BINARY, std::string("\0\1\2\xff", 4)},
        {"Empty", REG_BINARY, std::string()},
        {"", REG_SZ, std::string("default\0", 8)},
    };
    // All values are written before the first is read, so a value that overwrote or hid another
    // would show up in the second loop.
    for (const Case& c : cases) {
        ASSERT_EQ(Set(c.name, c.type, c.data), ERROR_SUCCESS) << c.name;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Looks the value up under an upper-case spelling, "STRING" for "String". The empty name
        // stays empty and means the key's default value.
        std::string upper(c.name);
        for (char& ch : upper) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        DWORD type = 0;
        DWORD size = 0;
        // A null buffer asks for the type and size only, and must succeed rather than report
        // ERROR_MORE_DATA.
        ASSERT_EQ(RegQueryValueExA(key_, upper.c_str(), nullptr, &type, nullptr, &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.data.size());
        // One byte more than needed. This keeps the buffer pointer non-null for the empty value,
        // where a null pointer would turn the read into a size query, and it shows that the call
        // lowers size from the capacity to the real length.
        std::vector<BYTE> buffer(size + 1);
        size = static_cast<DWORD>(buffer.size());
        ASSERT_EQ(RegQueryValueExA(key_, upper.c_str(), nullptr, &type, buffer.data(), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), size), c.data);
    }
    // A null name is the default value too.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key_, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);

    // Too small a buffer: ERROR_MORE_DATA and the size needed.
    BYTE small[2];
    // On input size is the buffer's capacity, 2 bytes; on output it is the 5 bytes that "text" and
    // its NUL take.
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(key_, "string", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 5u);

    // Overwriting keeps the name's first spelling and its place.
    ASSERT_EQ(Set("STRING", REG_SZ, std::string("new\0", 4)), ERROR_SUCCESS);
    char name[16];
    DWORD nameSize = sizeof name;
    ASSERT_EQ(RegEnumValueA(key_, 0, name, &nameSize, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "String");
    // The returned name length leaves out the NUL, though the capacity passed in has to make room
    // for it.
    EXPECT_EQ(nameSize, 6u);
}

TEST_F(Registry, EnumeratesKeysInNameOrderAndValuesInWritingOrder) {
    // The order of creation differs from name order, so the result can't be right by accident.
    // "gamma\\deep" creates two levels, of which only "gamma" is a direct child and is listed.
    for (const char* sub : {"beta", "Alpha", "gamma\\deep"}) {
        HKEY child = nullptr;
        ASSERT_EQ(RegCreateKeyExA(key_, sub, 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(child);
    }
    std::vector<std::string> keys;
    char name[32];
    DWORD size = sizeof name;
    // size is both capacity and result, so it is reset on each round. Without that, "Alpha" would
    // leave 5, "beta" with its NUL would just fit and leave 4, and "gamma", which needs 6, would
    // end the loop early.
    for (DWORD i = 0;
         RegEnumKeyExA(key_, i, name, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
         ++i, size = sizeof name) {
        keys.emplace_back(name);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    size = sizeof name;
    // The loop above stops on any error; this shows that the end of three keys, at index 3, has
    // its own code.
    EXPECT_EQ(RegEnumKeyExA(key_, 3, name, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    size = 3;  // "Alpha" and its NUL do not fit
    EXPECT_EQ(RegEnumKeyExA(key_, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);

    // "z" is written before "a", so finding "a" at index 1 proves writing order, where name order
    // would put it at index 0.
    ASSERT_EQ(Set("z", REG_SZ, std::string("1\0", 2)), ERROR_SUCCESS);
    ASSERT_EQ(Set("a", REG_SZ, std::string("2\0", 2)), ERROR_SUCCESS);
    DWORD type = 0;
    BYTE data[8];
    DWORD dataSize = sizeof data;
    size = sizeof name;
    ASSERT_EQ(RegEnumValueA(key_, 1, name, &size, nullptr, &type, data, &dataSize), ERROR_SUCCESS);
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(dataSize, 2u);
    size = sizeof name;
    EXPECT_EQ(RegEnumValueA(key_, 2, name, &size, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
}

TEST_F(Registry, ErrorsGiveTheWindowsCodes) {
    HKEY other = nullptr;
    const DWORD number = 1;
    HKEY readOnly = nullptr;
    // An empty subkey name opens the same key again, here through a second handle that has read
    // access only.
    ASSERT_EQ(RegOpenKeyExA(key_, "", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    HKEY parent = nullptr;
    // Creates both levels, but the handle returned is that of Child. Parent then has a subkey,
    // which the "key with subkeys" case needs.
    ASSERT_EQ(RegCreateKeyExA(key_, "Parent\\Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &parent, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(parent);
    const auto bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x12344));
    // The calls run while this array is being built, from top to bottom, and the loop below only
    // compares their codes. Setup for a case must therefore stand above the array, and Parent may
    // be deleted only after it.
    struct Case {
        const char* what;
        LSTATUS result;
        LSTATUS expected;
    } cases[] = {
        {"missing key", RegOpenKeyExA(key_, "none", 0, KEY_READ, &other), ERROR_FILE_NOT_FOUND},
        {"missing value", RegQueryValueExA(key_, "none", nullptr, nullptr, nullptr, nullptr),
         ERROR_FILE_NOT_FOUND},
        {"delete missing value", RegDeleteValueA(key_, "none"), ERROR_FILE_NOT_FOUND},
        {"delete missing key", RegDeleteKeyA(key_, "none"), ERROR_FILE_NOT_FOUND},
        {"bad handle", RegOpenKeyExA(bogus, "x", 0, KEY_READ, &other), ERROR_INVALID_HANDLE},
        {"close bad handle", RegCloseKey(bogus), ERROR_INVALID_HANDLE},
        {"DWORD of 3 bytes",
         RegSetValueExA(key_, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 3),
         ERROR_INVALID_PARAMETER},
        {"data without buffer", RegSetValueExA(key_, "n", 0, REG_BINARY, nullptr, 4),
         ERROR_INVALID_PARAMETER},
        {"reserved", RegSetValueExA(key_, "n", 1, REG_BINARY, nullptr, 0), ERROR_INVALID_PARAMETER},
        {"leading backslash",
         RegCreateKeyExA(key_, "\\x", 0, nullptr, 0, KEY_READ, nullptr, &other, nullptr),
         ERROR_BAD_PATHNAME},
        {"empty name inside",
         RegCreateKeyExA(key_, "a\\\\b", 0, nullptr, 0, KEY_READ, nullptr, &other, nullptr),
         ERROR_BAD_PATHNAME},
        {"name of 256 characters",
         RegOpenKeyExA(key_, std::string(256, 'k').c_str(), 0, KEY_READ, &other),
         ERROR_INVALID_PARAMETER},
        {"write through a read-only handle",
         RegSetValueExA(readOnly, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
         ERROR_ACCESS_DENIED},
        {"key with subkeys", RegDeleteKeyA(key_, "Parent"), ERROR_ACCESS_DENIED},
        {"a root", RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    // The child has to go first, since a key with subkeys is refused. Both names are spelt in
    // another case than at creation, so deletion must ignore case too.
    EXPECT_EQ(RegDeleteKeyA(key_, "parent\\child"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(key_, "PARENT"), ERROR_SUCCESS);

    // A key deleted while a handle to it is open.
    HKEY doomed = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(key_, "Doomed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &doomed, nullptr),
        ERROR_SUCCESS);
    // Deletion succeeds despite the open handle. The handle stays valid for closing, but a write
    // through it reports the deleted key instead of bringing it back.
    ASSERT_EQ(RegDeleteKeyA(key_, "Doomed"), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(doomed, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(doomed), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(readOnly), ERROR_SUCCESS);
}

TEST_F(Registry, CurrentUserAndLocalMachineAreSeparate) {
    HKEY user = nullptr;
    // The path must equal the one SetUp builds from this test's name. Only then do both handles
    // name the same path under different roots, which is what makes the missing value below
    // meaningful.
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Test\\CurrentUserAndLocalMachineAreSeparate",
                        0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &user, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(Set("Where", REG_SZ, std::string("machine\0", 8)), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(user, "Where", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(user);
}

TEST_F(Registry, ThreadsWriteAndReadAtTheSameTime) {
    std::vector<std::thread> threads;
    // Four threads write 50 values each through the one shared handle. The names differ by thread
    // and index, such as "T2_17", so each thread must read back exactly what it wrote.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (DWORD i = 0; i < 50; ++i) {
                const std::string name = "T" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_EQ(RegSetValueExA(key_, name.c_str(), 0, REG_DWORD,
                                         reinterpret_cast<const BYTE*>(&i), sizeof i),
                          ERROR_SUCCESS);
                // 99 lies outside the written range of 0 to 49, so a read that left the variable
                // untouched can't pass.
                DWORD value = 99;
                DWORD size = sizeof value;
                EXPECT_EQ(RegQueryValueExA(key_, name.c_str(), nullptr, nullptr,
                                           reinterpret_cast<BYTE*>(&value), &size),
                          ERROR_SUCCESS);
                EXPECT_EQ(value, i);
            }
        });
    }
    // Joined before the test ends, because the threads use key_, which TearDown closes.
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// Another connection to the store holds its write lock, as a process inside a long
// transaction would, with a change it has not committed; a thread of ours waits for that
// lock inside RegSetValueExA. Neither holds up another thread's reads of another key, which
// see the committed data only, and the waiting change lands once the lock is free.
TEST_F(Registry, AWriterWaitingForTheStoreHoldsUpNoReader) {
    HKEY other = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(key_, "Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &other, nullptr),
        ERROR_SUCCESS);
    const std::string committed("committed\0", 10);
    ASSERT_EQ(
        RegSetValueExA(other, "Value", 0, REG_SZ, reinterpret_cast<const BYTE*>(committed.data()),
                       static_cast<DWORD>(committed.size())),
        ERROR_SUCCESS);
    // Returns the data with its NUL, so it compares equal to committed as a whole, or a text with
    // the error code, which can't match. It uses the handle other, which must stay open until the
    // last read.
    const auto read = [other] {
        char buffer[64] = {};
        DWORD size = sizeof buffer;
        const LSTATUS status = RegQueryValueExA(other, "Value", nullptr, nullptr,
                                                reinterpret_cast<BYTE*>(buffer), &size);
        return status == ERROR_SUCCESS ? std::string(buffer, size)
                                       : "error " + std::to_string(status);
    };

    constexpr auto kBound = std::chrono::seconds(20);  // below the store's busy timeout
    // Both futures are declared before holder because locals are destroyed in reverse order. The
    // destructor of a future from std::async waits for its thread, so on an early return the lock
    // must be released before that wait.
    std::future<LSTATUS> written;
    std::future<std::string> reading;
    struct Holder {  // freed first at the end, so the writer never waits out its timeout
        sqlite3* db = nullptr;
        ~Holder() {
            // Needed when an ASSERT leaves the test early. After a normal run the transaction is
            // already rolled back, and the error this gives is ignored.
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
    } holder;
    const std::string path = std::string(std::getenv("KVETTO_ROOT")) + "/registry.db";
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder.db), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first change. The UPDATE
    // replaces the data of every value by a single zero byte, so a reader that saw uncommitted
    // data would not return the expected text.
    ASSERT_EQ(sqlite3_exec(holder.db, "BEGIN IMMEDIATE; UPDATE vals SET data = X'00'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(holder.db);

    std::promise<pid_t> writerThread;
    // Hands over its thread id before the blocking call, so that the test can watch this very
    // thread.
    written = std::async(std::launch::async, [this, &writerThread] {
        writerThread.set_value(static_cast<pid_t>(::gettid()));
        const DWORD one = 1;
        return RegSetValueExA(key_, "Waited", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                              sizeof one);
    });
    const pid_t writer = writerThread.get_future().get();
    // A writer waiting for the lock shows as a thread sleeping between attempts, through either of
    // the two sleep calls. Without this check the read below might run before the writer had begun
    // to wait, and would prove nothing.
    ASSERT_TRUE(kvtest::AwaitThreadBlockedIn(writer, {SYS_nanosleep, SYS_clock_nanosleep}, kBound))
        << "the writer never waited for the store's write lock";

    // Runs on a thread of its own so that a blocked read fails at the bound instead of hanging the
    // test here.
    reading = std::async(std::launch::async, read);
    ASSERT_EQ(reading.wait_for(kBound), std::future_status::ready)
        << "a read of another key waited for the waiting writer";
    EXPECT_EQ(reading.get(), committed);
    // A wait of zero seconds only asks for the state: timeout means the write is still pending, so
    // the read really overlapped it.
    EXPECT_EQ(written.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the write went through another's transaction";

    // Frees the lock and also discards the UPDATE, which is why the last read of other still gives
    // the committed text.
    ASSERT_EQ(sqlite3_exec(holder.db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(written.wait_for(kBound), std::future_status::ready)
        << "the writer did not finish once the lock was free";
    EXPECT_EQ(written.get(), ERROR_SUCCESS);
    DWORD value = 0;
    DWORD size = sizeof value;
    EXPECT_EQ(
        RegQueryValueExA(key_, "Waited", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(read(), committed);
    RegCloseKey(other);
}

// Switches the process to another platform root for one test.
class OtherRoot {
  public:
    // Copies the old value into a string, since setenv may invalidate the pointer getenv returned.
    // The change applies to the whole process, and objects may be nested: each restores the root
    // that was in force when it was made.
    OtherRoot() : saved_(std::getenv("KVETTO_ROOT")) {
        ::setenv("KVETTO_ROOT", dir_.Str().c_str(), 1);
    }
    ~OtherRoot() { ::setenv("KVETTO_ROOT", saved_.c_str(), 1); }
    const kvtest::TempDir& Dir() const { return dir_; }

  private:
    std::string saved_;
    kvtest::TempDir dir_;
};

TEST(RegistryDatabase, ADamagedDatabaseIsReportedAndLeftAlone) {
    OtherRoot root;
    const auto db = root.Dir().Path() / "registry.db";
    const std::string garbage(8192, '\x5a');
    // The first content has no SQLite header at all; the second begins with the header's 15
    // letters and then goes on as garbage. Both must be reported as a bad database.
    for (const std::string& content : {garbage, std::string("SQLite format 3") + garbage}) {
        kvtest::WriteFile(db, content);
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key), ERROR_BADDB);
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_BADDB);
        // Read back in binary and compared whole, to show that neither the open nor the create
        // repaired, replaced or truncated the file.
        std::ifstream in(db, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    }
    std::vector<kvwin32::EventLogRecord> records;
    std::string error;
    // Two contents with two failing calls each make four failures on the same path, which together
    // may leave only one record.
    ASSERT_EQ(kvwin32::ReadEventLog(Query("Registry"), records, error), ERROR_SUCCESS) << error;
    ASSERT_EQ(records.size(), 1u);  // reported once per file
    EXPECT_EQ(records[0].eventType, EVENTLOG_ERROR_TYPE);
    ASSERT_EQ(records[0].strings.size(), 1u);
    EXPECT_NE(records[0].strings[0].find(db.string()), std::string::npos) << records[0].strings[0];
}

TEST(RegistryDatabase, ADatabaseOfSomethingElseIsNotTouched) {
    OtherRoot root;
    const std::string db = (root.Dir().Path() / "registry.db").string();
    // Makes a valid SQLite database with a foreign table, using the sqlite3 command-line tool,
    // which must be installed. A file that opens cleanly but has another program's schema gets the
    // same code as a damaged one.
    ASSERT_EQ(std::system(("sqlite3 '" + db + "' 'CREATE TABLE foreign_data(x)'").c_str()), 0);
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_BADDB);
}

// The stores and their -wal and -shm are private to root: nobody else can read HKCU out of
// the file or lock its shared memory. Files that are open to others are made private
// when they are opened next, and a link in place of a store is refused.
TEST(RegistryStore, TheStoreFilesArePrivate) {
    OtherRoot root;
    const auto dir = root.Dir().Path();
    // Makes a call that needs the HKEY_CURRENT_USER store and returns its status. It can be
    // repeated, because creating an existing key just opens it.
    const auto create = [] {
        HKEY key = nullptr;
        const LSTATUS status = RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Private", 0, nullptr,
                                               0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        if (status == ERROR_SUCCESS) {
            RegCloseKey(key);
        }
        return status;
    };
    ASSERT_EQ(create(), ERROR_SUCCESS);
    const auto mode = [&](const char* name) {
        struct stat st {};
        // When the file is missing the result is 01000, outside the masked range of 0 to 0777, so
        // a missing file can't pass for one with mode 0600.
        return ::stat((dir / name).c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000u;
    };
    for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
        EXPECT_EQ(mode(name), 0600u) << name;
        ::chmod((dir / name).c_str(), 0644);  // opened up behind the store's back
    }
    {
        OtherRoot elsewhere;  // the next call opens the store anew
        ASSERT_EQ(create(), ERROR_SUCCESS);
    }
    // With elsewhere gone, KVETTO_ROOT names the first root again, and this call reopens the files
    // that were set to 0644. The modes checked next show that reopening tightened them.
    ASSERT_EQ(create(), ERROR_SUCCESS);
    for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
        EXPECT_EQ(mode(name), 0600u) << name;
    }

    OtherRoot linked;
    const auto target = linked.Dir().Path() / "elsewhere.db";
    kvtest::WriteFile(target, "");
    // The link is in place before the first call under this root, so the store meets it while
    // opening.
    ASSERT_EQ(::symlink(target.c_str(), (linked.Dir().Path() / "registry.db").c_str()), 0);
    EXPECT_EQ(create(), ERROR_ACCESS_DENIED);
    // The target began empty and must stay so, which shows that nothing was written through the
    // link.
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

// A user who does not own the platform root reads HKEY_LOCAL_MACHINE through the root's
// manager. Without one running the read fails with a clear code; a change is refused
// either way, and the user's own keys live in a store of the user's own.
TEST(RegistryAccess, AnotherUserWithoutAManagerGetsAClearError) {
    if (!kvtest::CanDropPrivileges()) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    OtherRoot root;
    HKEY key = nullptr;
    // Created with the test's own rights first, so that the other user's calls are made against a
    // root whose store and key exist.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kvetto", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    kvtest::TempDir userState;
    // The other user must own this directory to be able to create a store of its own in it.
    ASSERT_EQ(::chown(userState.Str().c_str(), kvtest::kNobody, kvtest::kNobody), 0);
    // The outcome comes back as a single int with one bit for each failed check, so several
    // failures can be told apart: 5 means that the read and the delete gave unexpected codes.
    const int result = kvtest::RunAsNobody([&] {
        ::setenv("XDG_STATE_HOME", userState.Str().c_str(), 1);
        HKEY k = nullptr;
        const DWORD value = 1;
        int failures = 0;
        failures |= RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kvetto", 0, KEY_READ, &k) ==
                            ERROR_DATABASE_DOES_NOT_EXIST
                        ? 0
                        : 1;
        failures |= RegSetValueExA(HKEY_LOCAL_MACHINE, "x", 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&value), 4) == ERROR_ACCESS_DENIED
                        ? 0
                        : 2;
        failures |=
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Kvetto") == ERROR_ACCESS_DENIED ? 0 : 4;
        failures |= RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Mine", 0, nullptr, 0,
                                    KEY_ALL_ACCESS, nullptr, &k, nullptr) == ERROR_SUCCESS
                        ? 0
                        : 8;
        return failures;
    });
    EXPECT_EQ(result, 0) << "1 read, 2 set, 4 delete, 8 own key";
    struct stat st {};
    // The user's store is found in a kvetto directory below XDG_STATE_HOME, not under the platform
    // root, and it must belong to that user with mode 0600.
    ASSERT_EQ(::stat((userState.Path() / "kvetto" / "registry.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kvtest::kNobody);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kvetto", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);  // root's store is as it was
    RegCloseKey(key);
}

}  // namespace
