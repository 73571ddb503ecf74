// Service modules: defaults, access rules, the numbers for the service manager, the entry
// stubs and the stored form.
#include <gtest/gtest.h>

#include <cstring>

#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_EventLog.h"
#include "tests/framework/FrameworkUnits.h"

namespace {

// Shares one initialization of the framework units across the suite, while each test gets its own
// modules. The modules belong to ServiceApplication, and the teardown destroys its components,
// because a module left behind would raise ServiceCount and with it change the service type
// computed in a later test.
class Module : public testing::Test {
  protected:
    static void SetUpTestSuite() { kvtest::InitializeFrameworkUnits(); }
    static void TearDownTestSuite() { kv::FinalizeUnits(); }
    void TearDown() override { kv::ServiceApplication->DestroyComponents(); }

    // The returned pointer is borrowed: ServiceApplication owns the module, so a test must not
    // delete it or use it after DestroyComponents.
    kv::TNtService* NewModule(const char* name) {
        auto* m = new kv::TNtService(kv::ServiceApplication);
        m->SetName(name);
        return m;
    }
};

TEST_F(Module, StartsWithTheDocumentedDefaults) {
    kv::TNtService* m = NewModule("Svc");
    EXPECT_TRUE(m->AllowStop());
    EXPECT_TRUE(m->AllowPause());
    EXPECT_TRUE(m->SuspendOnPause());
    EXPECT_TRUE(m->ShareProcess());
    EXPECT_FALSE(m->Interactive());
    EXPECT_FALSE(m->UseSynchronizer());
    EXPECT_EQ(m->WaitHint(), 3000);
    EXPECT_EQ(m->StartType(), kv::stAuto);
    EXPECT_EQ(m->ErrorSeverity(), kv::esNormal);
    EXPECT_EQ(m->ServiceType(), kv::stWin32);
    EXPECT_EQ(m->State(), kv::ssStopped);
    // SERVICE_STATUS consists of seven DWORDs without padding, so a bytewise comparison covers
    // exactly its fields.
    SERVICE_STATUS zero{};
    EXPECT_EQ(std::memcmp(&m->Status(), &zero, sizeof zero), 0);
    EXPECT_EQ(m->Owner(), kv::ServiceApplication);
}

TEST_F(Module, DisplayNameFallsBackToTheNameWhenBlank) {
    kv::TNtService* m = NewModule("ToneSvcA");
    EXPECT_EQ(m->DisplayName(), "ToneSvcA");
    m->SetDisplayName(" \t  ");
    EXPECT_EQ(m->DisplayName(), "ToneSvcA");
    // Blank text falls back to the name, but text with any visible character is kept whole, outer
    // spaces included.
    m->SetDisplayName("  Tone A  ");
    EXPECT_EQ(m->DisplayName(), "  Tone A  ");
}

TEST_F(Module, ServiceTypeDependsOnTheModuleCountShareAndInteractive) {
    kv::TNtService* a = NewModule("A");
    EXPECT_EQ(a->ServiceTypeValue(), 0x10u);  // a lone module never shares
    a->SetInteractive(true);
    EXPECT_EQ(a->ServiceTypeValue(), 0x110u);
    // The second module makes the default share flag of the first one count: 0x20 for a shared
    // process plus 0x100 for interactive gives 0x120. Clearing the flag brings back 0x10 + 0x100 =
    // 0x110, even with two modules present.
    NewModule("B");
    EXPECT_EQ(a->ServiceTypeValue(), 0x120u);
    a->SetShareProcess(false);
    EXPECT_EQ(a->ServiceTypeValue(), 0x110u);
    // Interactive is still set here, yet the driver types give their bare values 1 and 2: the
    // 0x100 flag is added to Win32 services only.
    a->SetServiceType(kv::stDevice);
    EXPECT_EQ(a->ServiceTypeValue(), 1u);
    a->SetServiceType(kv::stFileSystem);
    EXPECT_EQ(a->ServiceTypeValue(), 2u);
    new kv::TComponent(kv::ServiceApplication);  // not a module: not counted
    EXPECT_EQ(kv::ServiceApplication->ServiceCount(), 2);
}

TEST_F(Module, StartTypeErrorControlAndControlsAccepted) {
    kv::TNtService* m = NewModule("M");
    struct Case {
        kv::TServiceType type;
        kv::TStartType start;
        DWORD expected;
    };
    // Boot and system starts keep their values 0 and 1 for stDevice. The other types paired with
    // them here come out as 2, the automatic start; note that stFileSystem with stBoot is among
    // these. Manual and disabled give 3 and 4.
    const Case cases[] = {
        {kv::stDevice, kv::stBoot, 0},     {kv::stWin32, kv::stBoot, 2},
        {kv::stFileSystem, kv::stBoot, 2}, {kv::stDevice, kv::stSystem, 1},
        {kv::stWin32, kv::stSystem, 2},    {kv::stWin32, kv::stManual, 3},
        {kv::stWin32, kv::stDisabled, 4},  {kv::stWin32, kv::stAuto, 2},
    };
    // One module serves all cases, so each case sets both the type and the start and inherits
    // nothing from the one before.
    for (const Case& c : cases) {
        m->SetServiceType(c.type);
        m->SetStartType(c.start);
        EXPECT_EQ(m->StartTypeValue(), c.expected) << int(c.type) << "/" << int(c.start);
    }
    m->SetErrorSeverity(kv::esCritical);
    EXPECT_EQ(m->ErrorControlValue(), 3u);
    m->SetAllowStop(false);
    m->SetAllowPause(false);
    // With stop and pause both off, the shutdown bit 4 remains. Allowing stop adds bit 1, giving
    // 5, while the pause bit 2 stays clear.
    EXPECT_EQ(m->ControlsAcceptedValue(), 4u);
    m->SetAllowStop(true);
    EXPECT_EQ(m->ControlsAcceptedValue(), 5u);
}

TEST_F(Module, AssigningStopPauseOrContinueHandlersAllowsThoseControls) {
    using Setter = void (*)(kv::TNtService*);
    // Pairs each event with the flag it has to switch on. OnPause and OnContinue share AllowPause,
    // as the service manager has a single accept bit for both controls. The lambdas capture
    // nothing, which lets them convert to the plain function pointer Setter.
    const struct {
        const char* event;
        Setter assign;
        bool (kv::TNtService::*allowed)() const;
        void (kv::TNtService::*setAllowed)(bool);
    } cases[] = {
        {"OnStop", [](kv::TNtService* m) { m->SetOnStop({}); }, &kv::TNtService::AllowStop,
         &kv::TNtService::SetAllowStop},
        {"OnPause", [](kv::TNtService* m) { m->SetOnPause({}); }, &kv::TNtService::AllowPause,
         &kv::TNtService::SetAllowPause},
        {"OnContinue", [](kv::TNtService* m) { m->SetOnContinue({}); }, &kv::TNtService::AllowPause,
         &kv::TNtService::SetAllowPause},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        kv::TNtService* m = NewModule("M");
        (m->*c.setAllowed)(false);
        c.assign(m);  // even an empty handler allows the control
        EXPECT_TRUE((m->*c.allowed)());
        (m->*c.setAllowed)(false);  // switched off afterwards: stays off
        EXPECT_FALSE((m->*c.allowed)());
        // Ends the life of this case's module; m dangles from here until the next pass creates a
        // new one.
        kv::ServiceApplication->DestroyComponents();
    }
}

TEST_F(Module, DependencyListsAreCopiesAndUseSynchronizerIsLockedWhileRunning) {
    kv::TNtService* m = NewModule("M");
    kv::TStringList source;
    source.Add("A");
    m->SetDependsOnServices(source);
    // Changes the source only after the assignment: a module that kept a reference to the list
    // would now count 2.
    source.Add("B");
    EXPECT_EQ(m->DependsOnServices().Count(), 1);
    m->SetUseSynchronizer(true);
    EXPECT_TRUE(m->UseSynchronizer());
    m->SetDesigning(true);  // no reports, only the state moves
    m->SetStatus(kv::ssRunning);
    try {
        m->SetUseSynchronizer(false);
        FAIL() << "no exception";
    } catch (const kv::Exception& e) {
        EXPECT_EQ(e.Message(), "Can not change UseSynchronizer while service run");
    }
    // The refused change must leave the old value in place, so the state has to be checked before
    // the flag is written.
    EXPECT_TRUE(m->UseSynchronizer());
    SERVICE_STATUS zero{};
    EXPECT_EQ(std::memcmp(&m->Status(), &zero, sizeof zero), 0);
}

TEST_F(Module, TheEventLogIsNamedAtItsFirstUse) {
    kv::TNtService* m = NewModule("First");
    kv::TNTEventLog& log = m->EventLog();
    // Renames the module after the log exists. The same log object must come back, still carrying
    // the name from the first call.
    m->SetName("Second");
    EXPECT_EQ(&m->EventLog(), &log);
    EXPECT_EQ(log.SourceName(), "First");
}

// pop eax; push 0x11223344; push eax; mov eax, 0xA0B0C0D0; jmp eax
constexpr uint8_t kThunk32Expected[14] = {0x58, 0x68, 0x44, 0x33, 0x22, 0x11, 0x50,
                                          0xB8, 0xD0, 0xC0, 0xB0, 0xA0, 0xFF, 0xE0};

// Compares in a loop because std::memcmp cannot run in a constant expression. Operands are
// little-endian, so 0x11223344 appears as 44 33 22 11. The stub lifts the return address, pushes
// the module beneath it and jumps, so the target finds the module as its first argument and
// returns straight to the original caller.
constexpr bool Thunk32HasTheExpectedBytes() {
    uint8_t code[14]{};
    kv::BuildThunk32(code, 0x11223344u, 0xA0B0C0D0u);
    for (int i = 0; i < 14; ++i) {
        if (code[i] != kThunk32Expected[i]) {
            return false;
        }
    }
    return true;
}
// Checked while compiling, so that the i686 tree checks its own stub without running.
static_assert(Thunk32HasTheExpectedBytes());

TEST(EntryThunk32, HasTheFourteenBytesOfTheStub) {
    uint8_t code[14];
    kv::BuildThunk32(code, 0x11223344u, 0xA0B0C0D0u);
    EXPECT_EQ(std::memcmp(code, kThunk32Expected, sizeof code), 0);
}

// Targets with the module first, as the stubs deliver it.
void* g_seenModule = nullptr;
// The stubs are called directly on the test's thread, so these records need no lock or atomic.
DWORD g_seenCode = 0;
void WINAPI ControlTarget(void* module, DWORD code) {
    g_seenModule = module;
    g_seenCode = code;
}
// The added 100 proves two things at once: the code 2 arrived behind the module, and the result
// 102 came back through the stub.
BOOL WINAPI ConsoleTarget(void* module, DWORD type) {
    g_seenModule = module;
    return static_cast<BOOL>(type + 100);
}
DWORD g_seenCount = 0;
LPSTR* g_seenVector = nullptr;
void WINAPI MainTarget(void* module, DWORD count, LPSTR* vector) {
    g_seenModule = module;
    g_seenCount = count;
    g_seenVector = vector;
}

// Copies the bits, since a function pointer has no static_cast to void*. F must be a plain
// function pointer as large as void*; a pointer to member could be larger and would be cut off.
template <typename F>
void* Address(F f) {
    void* p;
    std::memcpy(&p, &f, sizeof p);
    return p;
}

TEST(EntryThunks, EachModuleGetsItsOwnStubsThatPassItFirst) {
    // Only the addresses of these two matter: the targets store the module pointer and never
    // dereference it.
    int moduleA = 0, moduleB = 0;
    kv::TEntryThunks a(&moduleA, Address(&MainTarget), Address(&ControlTarget),
                       Address(&ConsoleTarget));
    kv::TEntryThunks b(&moduleB, Address(&MainTarget), Address(&ControlTarget),
                       Address(&ConsoleTarget));
    a.ControlHandler()(42);
    EXPECT_EQ(g_seenModule, &moduleA);
    EXPECT_EQ(g_seenCode, 42u);
    // Goes through the second object's stub after the first one was used, so a stub shared between
    // the two would show up as the wrong module.
    b.ControlHandler()(7);
    EXPECT_EQ(g_seenModule, &moduleB);
    EXPECT_EQ(b.ConsoleHandler()(2), 102);
    char arg[] = "x";
    LPSTR vector[] = {arg};
    a.ServiceMain()(1, vector);
    EXPECT_EQ(g_seenModule, &moduleA);
    EXPECT_EQ(g_seenCount, 1u);
    EXPECT_EQ(g_seenVector, vector);
}

// A derived module with stored settings.
class TStoredModule : public kv::TNtService {
    KV_COMPONENT_CLASS()

  public:
    explicit TStoredModule(kv::TComponent* owner) : TNtService(owner) {
        // Turns off a flag that is on by default, before the form is read. Otherwise AllowStop
        // would be true anyway, and the test could not tell that the stored OnStop went through
        // SetOnStop.
        SetAllowStop(false);
        ReadStoredForm(kForm);
    }
    void Stop(kv::TNtService*, bool&) {}
    using TNtService::SetProperty;
    static const kv::TStoredForm kForm;
};
KV_DEFINE_COMPONENT_CLASS(TStoredModule, kv::TNtService);

// The first list holds property names with their values as text, the second holds event names with
// functions that bind them. "A\nB" becomes two dependencies, and "restart/5000/none/0" reads as
// two type and delay pairs: restart after 5000, then none after 0.
const kv::TStoredForm TStoredModule::kForm{{{"DisplayName", "Stored display"},
                                            {"StartType", "stManual"},
                                            {"WaitHint", "5000"},
                                            {"UseSynchronizer", "True"},
                                            {"DependsOnServices", "A\nB"},
                                            {"Description", "Stored description"},
                                            {"FailureResetPeriod", "86400"},
                                            {"FailureActions", "restart/5000/none/0"},
                                            {"FailureActionsOnNonCrash", "True"},
                                            {"DelayedAutoStart", "True"}},
                                           {{"OnStop", [](kv::TNtService* self) {
                                                 // The downcast is valid because this form is read in
                                                 // the body of TStoredModule's own constructor, when
                                                 // the base part is already complete.
                                                 auto* m = static_cast<TStoredModule*>(self);
                                                 m->SetOnStop(kv::Bind<&TStoredModule::Stop>(m));
                                             }}}};

TEST_F(Module, StoredSettingsReplaceTheDefaultsAndEventsGoThroughTheSetters) {
    kv::TComponent* made = nullptr;
    kv::ServiceApplication->CreateForm(TStoredModule::ClassInfo, made);
    auto* m = static_cast<TStoredModule*>(made);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Owner(), kv::ServiceApplication);
    EXPECT_EQ(m->DisplayName(), "Stored display");
    EXPECT_EQ(m->StartType(), kv::stManual);
    EXPECT_EQ(m->WaitHint(), 5000);
    EXPECT_TRUE(m->UseSynchronizer());
    EXPECT_EQ(m->DependsOnServices().Count(), 2);
    EXPECT_TRUE(m->OnStop().Assigned());
    EXPECT_TRUE(m->AllowStop());  // the stored OnStop went through its setter
    EXPECT_EQ(m->Description(), "Stored description");
    EXPECT_EQ(m->FailureResetPeriod(), 86400u);
    // Stops the test on a wrong size, because the lines below index both elements.
    ASSERT_EQ(m->FailureActions().size(), 2u);
    EXPECT_EQ(m->FailureActions()[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(m->FailureActions()[0].Delay, 5000u);
    EXPECT_EQ(m->FailureActions()[1].Type, SC_ACTION_NONE);
    EXPECT_TRUE(m->FailureActionsOnNonCrash());
    EXPECT_TRUE(m->DelayedAutoStart());
}

TEST_F(Module, AStoredFailureActionsTextThatIsNotTypeDelayPairsIsRefusedWithItsValue) {
    kv::TComponent* made = nullptr;
    kv::ServiceApplication->CreateForm(TStoredModule::ClassInfo, made);
    auto* m = static_cast<TStoredModule*>(made);
    // Covers a missing or empty delay, a delay that is no number, a dangling separator, type words
    // that are not accepted, a negative delay, 4294967296, which is 2^32 and one more than a DWORD
    // holds, and a list of four pairs.
    for (const char* text :
         {"restart", "restart/", "restart/x", "restart/5000/", "reboot/1000", "run/0", "restart/-1",
          "restart/4294967296", "restart/1/restart/1/restart/1/none/0"}) {
        try {
            m->SetProperty("FailureActions", text);
            // ADD_FAILURE lets the loop go on to the remaining texts, where FAIL would leave the
            // test at the first one.
            ADD_FAILURE() << text << " was taken";
        } catch (const kv::Exception& e) {
            EXPECT_NE(std::string(e.what()).find("FailureActions"), std::string::npos) << text;
        }
    }
    m->SetProperty("FailureActions", "");  // no action
    EXPECT_TRUE(m->FailureActions().empty());
}

TEST_F(Module, CreateFormGivesOtherClassesToThePlatformApplication) {
    kv::TComponent* made = nullptr;
    // A plain TComponent is not a service module, so it is created under kv::Application and the
    // module count stays at zero.
    kv::ServiceApplication->CreateForm(kv::TComponent::ClassInfo, made);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Owner(), kv::Application);
    EXPECT_EQ(kv::ServiceApplication->ServiceCount(), 0);
}

}  // namespace
