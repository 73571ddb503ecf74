// The service database on disk: whole saves, a strict read-back, deletion marks, and the
// registry's batch of edits and bulk read that it stands on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/ServiceStore.h"
#include "win32/advapi/registry_edits.h"

namespace kvtest {
namespace {

using kvscm::RegistryStore;
using kvscm::ServiceConfig;
using kvwin32::RegistryEdit;

// Relative to HKEY_LOCAL_MACHINE and without a trailing backslash, so a test puts "\\" between
// this and a service's name to reach that service's key.
constexpr const char* kServices = "SYSTEM\\CurrentControlSet\\Services";

// Description and recovery settings keep their defaults here; a test that needs them sets them
// itself. The name runs through the text fields, so for "Alpha" the image path is "/opt/x/host" in
// quotes followed by Alpha.
ServiceConfig Config(const std::string& name) {
    ServiceConfig config;
    config.name = name;
    config.displayName = name + " shown";
    config.imagePath = "\"/opt/x/host\" " + name;
    config.group = "Tones";
    config.account = "LocalSystem";
    config.startType = SERVICE_AUTO_START;
    config.tag = 3;
    config.dependencies = {"Audio", "+Group"};
    return config;
}

// The result points into `configs`, so it is good only while that vector lives unchanged. A name
// that is not there gives nullptr, which callers must rule out before they read a field.
const ServiceConfig* Find(const std::vector<ServiceConfig>& configs, const std::string& name) {
    for (const ServiceConfig& config : configs) {
        if (config.name == name) {
            return &config;
        }
    }
    return nullptr;
}

// Only builds the edit; nothing is written until RegApplyEdits gets it. The data is the raw bytes
// of the value, so the caller supplies the closing NUL of a string or the four bytes of a DWORD.
RegistryEdit Set(const std::string& path, const char* name, DWORD type, std::string data) {
    RegistryEdit edit;
    edit.kind = RegistryEdit::Kind::kSetValue;
    edit.path = path;
    edit.name = name;
    edit.type = type;
    edit.data = std::move(data);
    return edit;
}

class ServiceStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test starts from an empty Services key.
        RegistryEdit clear;
        clear.kind = RegistryEdit::Kind::kDeleteTree;
        clear.path = kServices;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on keys
        // that another one left behind.
        ASSERT_EQ(kvwin32::RegApplyEdits(HKEY_LOCAL_MACHINE, {clear}), ERROR_SUCCESS);
    }
    // GoogleTest builds a new fixture for each test, but the registry outlives it, which is why
    // SetUp has to clear the key.
    RegistryStore store_;
};

TEST_F(ServiceStoreTest, ASavedRegistrationReadsBackWhole) {
    ASSERT_EQ(store_.Save(Config("Alpha"), true), ERROR_SUCCESS);
    ServiceConfig changed = Config("Alpha");
    changed.displayName = "Alpha changed";
    // The first save stored Audio and +Group. An update that wrote only the filled fields would
    // leave them on disk and fail the last check.
    changed.dependencies.clear();
    ASSERT_EQ(store_.Save(changed, false), ERROR_SUCCESS);
    const auto loaded = store_.Load();
    EXPECT_TRUE(loaded.refused.empty());
    const ServiceConfig* alpha = Find(loaded.configs, "Alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->displayName, "Alpha changed");
    EXPECT_EQ(alpha->imagePath, changed.imagePath);
    EXPECT_EQ(alpha->group, "Tones");
    EXPECT_EQ(alpha->startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(alpha->tag, 3u);
    EXPECT_TRUE(alpha->dependencies.empty());
}

TEST_F(ServiceStoreTest, ACreateReplacesWhateverTheKeyHeld) {
    const std::string path = std::string(kServices) + "\\Beta";
    // Plants one value in the key itself and one in a subkey, since a create has to clear both.
    // The explicit length keeps the NUL in the data: without it std::string would stop before the
    // NUL and hold one byte.
    ASSERT_EQ(
        kvwin32::RegApplyEdits(HKEY_LOCAL_MACHINE,
                               {Set(path, "Stale", REG_SZ, std::string("x\0", 2)),
                                Set(path + "\\Parameters", "Old", REG_SZ, std::string("y\0", 2))}),
        ERROR_SUCCESS);
    ASSERT_EQ(store_.Save(Config("Beta"), true), ERROR_SUCCESS);
    std::vector<kvwin32::RegistrySubkey> keys;
    // Lists what lies below Beta, so it shows subkeys but not Beta's own values; those come with
    // Beta's entry in the listing of the Services key that follows.
    ASSERT_EQ(kvwin32::RegReadSubkeys(HKEY_LOCAL_MACHINE, path, keys), ERROR_SUCCESS);
    EXPECT_TRUE(keys.empty());  // Parameters went
    ASSERT_EQ(kvwin32::RegReadSubkeys(HKEY_LOCAL_MACHINE, kServices, keys), ERROR_SUCCESS);
    ASSERT_EQ(keys.size(), 1u);
    for (const auto& value : keys[0].values) {
        EXPECT_NE(value.name, "Stale");
    }
}

TEST_F(ServiceStoreTest, IncompleteWrongTypedAndMarkedRegistrationsAreLeftOut) {
    ASSERT_EQ(store_.Save(Config("Good"), true), ERROR_SUCCESS);
    ASSERT_EQ(store_.Save(Config("Marked"), true), ERROR_SUCCESS);
    // The registration is still there for the next Load to find: Load has to name it among the
    // refused, and its key has to be gone afterwards.
    ASSERT_EQ(store_.MarkForDelete("Marked"), ERROR_SUCCESS);
    const std::string base = std::string(kServices) + "\\";
    const DWORD own = SERVICE_WIN32_OWN_PROCESS;
    // The DWORD's four bytes as they lie in memory. The Text key below holds the same number, 16,
    // as two digits and a NUL, which must not pass for a DWORD.
    const std::string type(reinterpret_cast<const char*>(&own), sizeof own);
    // Written straight to the registry because Save writes whole registrations and could not leave
    // these states behind.
    ASSERT_EQ(kvwin32::RegApplyEdits(
                  HKEY_LOCAL_MACHINE,
                  {// A save cut short: no Start, no ObjectName.
                   Set(base + "Half", "Type", REG_DWORD, type),
                   Set(base + "Half", "ImagePath", REG_EXPAND_SZ, std::string("\"/x\"\0", 5)),
                   // A DWORD stored as text.
                   Set(base + "Text", "Type", REG_SZ, std::string("16\0", 3)),
                   // Not a service at all.
                   Set(base + "Other", "Something", REG_SZ, std::string("z\0", 2))}),
              ERROR_SUCCESS);
    const auto loaded = store_.Load();
    // Five keys went in (Good, Marked, Half, Text and Other) and one may come out.
    ASSERT_EQ(loaded.configs.size(), 1u);
    EXPECT_EQ(loaded.configs[0].name, "Good");
    // Joined into one text so that the checks depend neither on the order of the lines nor on
    // their full wording, and a failure prints them all.
    std::string refused;
    for (const std::string& line : loaded.refused) {
        refused += line + "\n";
    }
    EXPECT_NE(refused.find("Half"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Text"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Marked"), std::string::npos) << refused;
    // A key with no service values is passed over silently, neither loaded nor reported.
    EXPECT_EQ(refused.find("Other"), std::string::npos) << refused;
    // The marked one is gone from the disk now.
    std::vector<kvwin32::RegistrySubkey> keys;
    // Success is expected even though the key is gone, so this status cannot prove the removal;
    // the search through the parent's subkeys below does.
    ASSERT_EQ(kvwin32::RegReadSubkeys(HKEY_LOCAL_MACHINE, base + "Marked", keys), ERROR_SUCCESS);
    ASSERT_EQ(kvwin32::RegReadSubkeys(HKEY_LOCAL_MACHINE, kServices, keys), ERROR_SUCCESS);
    for (const auto& key : keys) {
        EXPECT_NE(key.name, "Marked");
    }
}

TEST_F(ServiceStoreTest, RecoverySettingsReadBackAndAreRemovedWhenCleared) {
    ServiceConfig config = Config("Phoenix");
    config.description = "Comes back";
    config.resetPeriod = 86400;
    // Delays are in milliseconds and the reset period is in seconds, so this restarts after 5 s
    // and forgets failures after a day.
    config.failureActions = {SC_ACTION{SC_ACTION_RESTART, 5000}, SC_ACTION{SC_ACTION_NONE, 0}};
    config.actionsOnNonCrash = true;
    config.preshutdownTimeoutMs = 2500;
    ASSERT_EQ(store_.Save(config, true), ERROR_SUCCESS);
    auto loaded = store_.Load();
    const ServiceConfig* phoenix = Find(loaded.configs, "Phoenix");
    ASSERT_NE(phoenix, nullptr);
    EXPECT_EQ(phoenix->description, "Comes back");
    EXPECT_EQ(phoenix->resetPeriod, 86400u);
    ASSERT_EQ(phoenix->failureActions.size(), 2u);
    EXPECT_EQ(phoenix->failureActions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(phoenix->failureActions[0].Delay, 5000u);
    EXPECT_EQ(phoenix->failureActions[1].Type, SC_ACTION_NONE);
    EXPECT_TRUE(phoenix->actionsOnNonCrash);
    EXPECT_EQ(phoenix->preshutdownTimeoutMs, 2500u);

    config.description.clear();
    config.resetPeriod = 0;
    config.failureActions.clear();
    config.actionsOnNonCrash = false;
    // Saved as an update, because a create replaces the whole key and would hide a Description or
    // FailureActions value that an update failed to remove.
    ASSERT_EQ(store_.Save(config, false), ERROR_SUCCESS);
    std::vector<kvwin32::RegistrySubkey> keys;
    ASSERT_EQ(kvwin32::RegReadSubkeys(HKEY_LOCAL_MACHINE, kServices, keys), ERROR_SUCCESS);
    ASSERT_EQ(keys.size(), 1u);
    for (const auto& value : keys[0].values) {
        EXPECT_NE(value.name, "Description");
        EXPECT_NE(value.name, "FailureActions");
    }
    // Replaces the vector that `phoenix` points into, so that pointer must not be used from here
    // on.
    loaded = store_.Load();
    ASSERT_EQ(loaded.configs.size(), 1u);
    EXPECT_TRUE(loaded.configs[0].failureActions.empty());
    EXPECT_FALSE(loaded.configs[0].actionsOnNonCrash);

    // Failure actions whose count says more than the value holds, or that would run a
    // command, leave the registration out.
    auto dwords = [](std::vector<DWORD> values) {
        return std::string(reinterpret_cast<const char*>(values.data()),
                           values.size() * sizeof(DWORD));
    };
    const std::string base = std::string(kServices) + "\\";
    ASSERT_EQ(store_.Save(Config("Lying"), true), ERROR_SUCCESS);
    ASSERT_EQ(store_.Save(Config("Commanding"), true), ERROR_SUCCESS);
    // Each value is seven DWORDs, 28 bytes: five of header, the fourth being the action count,
    // then a type and a delay per action. There is room for one action, so a count of 1000000
    // would need 8,000,020 bytes. Commanding's count is right, so only its action type can get it
    // refused.
    ASSERT_EQ(kvwin32::RegApplyEdits(HKEY_LOCAL_MACHINE,
                                     {Set(base + "Lying", "FailureActions", REG_BINARY,
                                          dwords({60, 0, 0, 1000000, 0, SC_ACTION_RESTART, 10})),
                                      Set(base + "Commanding", "FailureActions", REG_BINARY,
                                          dwords({60, 0, 0, 1, 0, SC_ACTION_RUN_COMMAND, 10}))}),
              ERROR_SUCCESS);
    loaded = store_.Load();
    std::string refused;
    for (const std::string& line : loaded.refused) {
        refused += line + "\n";
    }
    // Only Phoenix is left. The two messages below differ because Lying cannot be decoded, while
    // Commanding decodes but holds an action that is not allowed.
    EXPECT_EQ(loaded.configs.size(), 1u) << refused;
    EXPECT_NE(refused.find("Lying service is incomplete or damaged (its FailureActions"),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("Commanding service breaks the rules"), std::string::npos) << refused;
}

TEST_F(ServiceStoreTest, ABatchWithABadEditChangesNothing) {
    const std::string path = std::string(kServices) + "\\Gamma";
    // The good edit comes first on purpose: applying edits one by one would already have created
    // Gamma with Fine in it. "toolong" is seven bytes where a REG_DWORD takes four, so the whole
    // batch has to be turned down.
    EXPECT_EQ(kvwin32::RegApplyEdits(HKEY_LOCAL_MACHINE,
                                     {Set(path, "Fine", REG_SZ, std::string("a\0", 2)),
                                      Set(path, "Bad", REG_DWORD, "toolong")}),
              ERROR_INVALID_PARAMETER);
    std::vector<kvwin32::RegistrySubkey> keys;
    ASSERT_EQ(kvwin32::RegReadSubkeys(HKEY_LOCAL_MACHINE, kServices, keys), ERROR_SUCCESS);
    EXPECT_TRUE(keys.empty());
    // Removing several at once.
    for (const char* name : {"One", "Two", "Three"}) {
        ASSERT_EQ(store_.Save(Config(name), true), ERROR_SUCCESS);
    }
    // A name without a registration is no error and does not keep the others from being removed.
    ASSERT_EQ(store_.RemoveAll({"One", "Three", "NotThere"}), ERROR_SUCCESS);
    const auto loaded = store_.Load();
    ASSERT_EQ(loaded.configs.size(), 1u);
    EXPECT_EQ(loaded.configs[0].name, "Two");
}

}  // namespace
}  // namespace kvtest
