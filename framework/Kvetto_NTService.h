// Kvetto_NTService: the service framework unit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/Kvetto_EventList.h"
#include "platform/Kvetto_EventLog.h"
#include "runtime/Classes.h"
#include "runtime/Forms.h"
#include "runtime/Objects.h"
#include "runtime/Threads.h"

namespace kv {

// ---- Command-line switches --------------------------------------------------------------
// Both examine arguments 1..N anew on every call, each through a working copy of at most
// 255 characters. A switch starts with '-' or '/'; names compare without regard to case.

// True when some argument is exactly the switch `name` with a prefix (-Install, /INSTALL).
bool FindSwitch(const std::string& name);

// True when some argument is the switch `name` with a prefix, followed by ':' or '=' and a
// value, possibly empty (-start:ToneSvcA). `value` is cleared on entry and receives the
// value of the first such argument exactly as written.
bool FindSwitchValue(const std::string& name, std::string& value);

// ---- Synchronizer -----------------------------------------------------------------------

// The execute message of the synchronizer's window.
constexpr UINT CM_EXECPROC = 0x8FFF;

// Runs a method on the thread that created the synchronizer, inside that thread's message
// retrieval, and keeps what the method raised.
class TKvSynchronizer : public TObject {
  public:
    TKvSynchronizer();
    ~TKvSynchronizer() override;
    TKvSynchronizer(const TKvSynchronizer&) = delete;
    TKvSynchronizer& operator=(const TKvSynchronizer&) = delete;

    // The sending side: runs `method` on the window's thread and waits for it; a method
    // that raises has its exception raised again here. On the window's own thread the
    // method runs directly through the same send. Calls from several threads take turns.
    void Synchronize(TThreadMethod method);

    TThreadMethod Method;
    HWND WindowHandle = nullptr;
    // What the last call raised; released by the next call or with the synchronizer when
    // nobody raises it.
    std::exception_ptr SyncException;

  private:
    void WndProc(TMessage& message);

    std::recursive_mutex sending_;
};

// ---- Service modules ----------------------------------------------------------------------

enum TServiceType : uint8_t { stWin32, stDevice, stFileSystem };
enum TErrorSeverity : uint8_t { esIgnore, esNormal, esSevere, esCritical };
enum TStartType : uint8_t { stBoot, stSystem, stAuto, stManual, stDisabled };
enum TServiceState : uint8_t {
    ssStopped,
    ssStartPending,
    ssStopPending,
    ssRunning,
    ssContinuePending,
    ssPausePending,
    ssPaused
};
enum TKvConsoleEventType : uint8_t { ceCtrlC, ceCtrlBreak, ceClose, ceLogoff, ceShutdown };

class TNtService;

using TNtServiceActionEvent = TMethod<void(TNtService* sender, bool& doAction)>;
using TNtServiceControlEvent = TMethod<void(TNtService* sender, int32_t controlCode)>;
using TNtServiceConsoleCtrl =
    TMethod<void(TNtService* sender, TKvConsoleEventType code, bool& doNotHandleNext)>;

// The executable stubs that give each module its own entry procedures: a call through one
// arrives at its target with the module as an extra first argument.
class TEntryThunks {
  public:
    TEntryThunks(void* module, void* serviceMain, void* controlHandler, void* consoleHandler);
    ~TEntryThunks();
    TEntryThunks(const TEntryThunks&) = delete;
    TEntryThunks& operator=(const TEntryThunks&) = delete;

    LPSERVICE_MAIN_FUNCTIONA ServiceMain() const;
    LPHANDLER_FUNCTION ControlHandler() const;
    PHANDLER_ROUTINE ConsoleHandler() const;
    // The bytes of one stub (for inspection).
    const uint8_t* Code(int index) const;

  private:
    uint8_t* block_;
};

// The 14-byte stub of 32-bit x86: pop eax; push module; push eax; mov eax, target; jmp eax.
// A constant expression, so that the compiler can check the bytes in every build, also the
// i686 one whose programs cannot run on the build machines.
constexpr void BuildThunk32(uint8_t (&code)[14], uint32_t module, uint32_t target) {
    code[0] = 0x58;  // pop eax: the caller's return address
    code[1] = 0x68;  // push imm32: the module
    for (int i = 0; i < 4; ++i) {
        code[2 + i] = static_cast<uint8_t>(module >> (8 * i));
    }
    code[6] = 0x50;  // push eax: the return address back on top
    code[7] = 0xB8;  // mov eax, imm32: the target
    for (int i = 0; i < 4; ++i) {
        code[8 + i] = static_cast<uint8_t>(target >> (8 * i));
    }
    code[12] = 0xFF;  // jmp eax
    code[13] = 0xE0;
}

// A derived module's stored settings: property values as text, and event bindings made
// against the new instance. Read at the end of construction; values replace the defaults
// and events go through the setters.
struct TStoredForm {
    std::vector<std::pair<std::string, std::string>> properties;
    std::vector<std::pair<std::string, void (*)(TNtService* self)>> events;
};

// What a self-stop thread knows of its module: null once the module is gone.
struct SelfStopLink {
    std::mutex mutex;
    std::condition_variable gone;
    TNtService* service;
};

// The hand-over between a service thread that pauses and the controls that wake it. A
// pause holds the thread only while no control waits in its queue: the hold looks at the
// queue itself, so a control that came by any road (the handler, a post straight to the
// thread) and a control that a nested message loop took away leave nothing behind. The
// handler's posts are numbered under the gate's lock, and a hold waits only while the
// number it saw before its look is the latest, so a post that falls between the look and
// the wait releases it. The thread holds itself: nothing else suspends it.
class TPauseGate {
  public:
    TPauseGate() = default;
    // Releases a held thread and waits for it to leave the gate.
    ~TPauseGate();
    TPauseGate(const TPauseGate&) = delete;
    TPauseGate& operator=(const TPauseGate&) = delete;

    // A new run on the thread `threadId`: a pause may hold it again.
    void BeginRun(DWORD threadId);
    // The run has stopped: a held thread goes on and no pause holds it until the next run.
    void EndRun();
    // Posts `message` with `code` to the run's thread and, when the post succeeds, releases
    // a held thread. Gives the post's result (last error as it set it).
    BOOL Post(UINT message, DWORD code);
    // Holds the calling service thread until a `message` waits in its queue, the run ends
    // or the gate goes; returns at once when one already waits.
    void Hold(UINT message);
    bool Holding() const;
    DWORD ThreadId() const;
    // For tests of the hand-over: runs on a holding thread between its look at the queue
    // and its wait, where a post must not be lost. Set it while no thread holds.
    void SetAfterLook(std::function<void()> afterLook);

  private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable left_;
    std::function<void()> afterLook_;
    DWORD threadId_ = 0;
    uint64_t posts_ = 0;    // the handler's posts so far
    bool open_ = false;     // a run is on: a pause may hold
    bool inside_ = false;   // a thread is in Hold
    bool holding_ = false;  // and waits
};

// The time source of self-stops. The real one waits on the steady clock; a test sets
// one whose time it moves by hand (detail::SetSelfStopClock).
class TSelfStopClock {
  public:
    virtual ~TSelfStopClock() = default;
    // Waits on `wake`, whose mutex `lock` holds, until `done` gives true or `delay` has
    // passed on this clock. Gives what `done` gave last.
    virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         std::chrono::milliseconds delay, const std::function<bool()>& done);
};

// 4 x `waitHint` milliseconds, worked out in 64 bits: a negative hint gives 0, and a
// delay longer than the longest finite wait (0xFFFFFFFE ms) gives that wait.
DWORD SelfStopDelay(int32_t waitHint);

namespace detail {
// Replaces the self-stops' clock; null restores the steady clock. Set it while no
// self-stop waits.
void SetSelfStopClock(TSelfStopClock* clock);
}  // namespace detail

// One Windows service: its settings for the service manager, its behaviour as events, and
// what it needs while it runs on its own service thread.
class TNtService : public TComponent {
    KV_COMPONENT_CLASS()

  public:
    explicit TNtService(TComponent* owner);
    ~TNtService() override;

    // ---- Properties ----
    bool AllowStop() const { return allowStop_; }
    void SetAllowStop(bool value) { allowStop_ = value; }
    bool AllowPause() const { return allowPause_; }
    void SetAllowPause(bool value) { allowPause_ = value; }
    bool SuspendOnPause() const { return suspendOnPause_; }
    void SetSuspendOnPause(bool value) { suspendOnPause_ = value; }
    const TStringList& DependsOnServices() const { return *dependsOnServices_; }
    void SetDependsOnServices(const TStringList& value) { dependsOnServices_->Assign(value); }
    const TStringList& DependsOnGroups() const { return *dependsOnGroups_; }
    void SetDependsOnGroups(const TStringList& value) { dependsOnGroups_->Assign(value); }
    // The stored display name when it is not blank, else Name.
    std::string DisplayName() const;
    void SetDisplayName(const std::string& value) { displayName_ = value; }
    TErrorSeverity ErrorSeverity() const { return errorSeverity_; }
    void SetErrorSeverity(TErrorSeverity value) { errorSeverity_ = value; }
    bool Interactive() const { return interactive_; }
    void SetInteractive(bool value) { interactive_ = value; }
    const std::string& LoadGroup() const { return loadGroup_; }
    void SetLoadGroup(const std::string& value) { loadGroup_ = value; }
    TServiceType ServiceType() const { return serviceType_; }
    void SetServiceType(TServiceType value) { serviceType_ = value; }
    bool ShareProcess() const { return shareProcess_; }
    void SetShareProcess(bool value) { shareProcess_ = value; }
    TStartType StartType() const { return startType_; }
    void SetStartType(TStartType value) { startType_ = value; }
    DWORD TagID() const { return tagId_; }
    void SetTagID(DWORD value) { tagId_ = value; }
    int32_t WaitHint() const { return waitHint_; }
    void SetWaitHint(int32_t value) { waitHint_ = value; }
    bool UseSynchronizer() const { return useSynchronizer_; }
    // What Install declares to the service manager after the create, each only when set:
    // the description when not empty; the failure actions (at most three) with the reset
    // period in seconds when there is an action or a period; the non-crash flag and delayed
    // auto-start when true. A module that sets none makes no further call.
    const std::string& Description() const { return description_; }
    void SetDescription(const std::string& value) { description_ = value; }
    DWORD FailureResetPeriod() const { return failureResetPeriod_; }
    void SetFailureResetPeriod(DWORD value) { failureResetPeriod_ = value; }
    const std::vector<SC_ACTION>& FailureActions() const { return failureActions_; }
    // Raises "FailureActions takes at most 3 actions, not N" for a longer list.
    void SetFailureActions(const std::vector<SC_ACTION>& value);
    bool FailureActionsOnNonCrash() const { return failureActionsOnNonCrash_; }
    void SetFailureActionsOnNonCrash(bool value) { failureActionsOnNonCrash_ = value; }
    bool DelayedAutoStart() const { return delayedAutoStart_; }
    void SetDelayedAutoStart(bool value) { delayedAutoStart_ = value; }
    // Raises "Can not change UseSynchronizer while service run" unless stopped.
    void SetUseSynchronizer(bool value);

    // ---- Events and their handler lists ----
    const TNtServiceActionEvent& BeforeInstall() const { return beforeInstall_; }
    void SetBeforeInstall(TNtServiceActionEvent e) { beforeInstall_ = e; }
    const TNotifyEvent& AfterInstall() const { return afterInstall_; }
    void SetAfterInstall(TNotifyEvent e) { afterInstall_ = e; }
    const TNtServiceActionEvent& BeforeUninstall() const { return beforeUninstall_; }
    void SetBeforeUninstall(TNtServiceActionEvent e) { beforeUninstall_ = e; }
    const TNotifyEvent& AfterUninstall() const { return afterUninstall_; }
    void SetAfterUninstall(TNotifyEvent e) { afterUninstall_ = e; }
    const TNtServiceActionEvent& OnContinue() const { return onContinue_; }
    void SetOnContinue(TNtServiceActionEvent e);
    const TNotifyEvent& OnExecute() const { return onExecute_; }
    void SetOnExecute(TNotifyEvent e) { onExecute_ = e; }
    const TNtServiceActionEvent& OnPause() const { return onPause_; }
    void SetOnPause(TNtServiceActionEvent e);
    const TNotifyEvent& OnShutdown() const { return onShutdown_; }
    void SetOnShutdown(TNotifyEvent e) { onShutdown_ = e; }
    // A module with this event accepts the preshutdown control, which the service manager
    // sends before its shutdown: the service reports STOP_PENDING, the event runs (it may
    // take up to the service's preshutdown timeout) and the service reports STOPPED. The
    // shutdown control does not follow, as the service has stopped.
    const TNotifyEvent& OnPreshutdown() const { return onPreshutdown_; }
    void SetOnPreshutdown(TNotifyEvent e) { onPreshutdown_ = e; }
    const TNtServiceActionEvent& OnStart() const { return onStart_; }
    void SetOnStart(TNtServiceActionEvent e) { onStart_ = e; }
    const TNtServiceActionEvent& OnStop() const { return onStop_; }
    void SetOnStop(TNtServiceActionEvent e);
    const TNtServiceControlEvent& OnCustomControl() const { return onCustomControl_; }
    void SetOnCustomControl(TNtServiceControlEvent e) { onCustomControl_ = e; }
    const TNtServiceConsoleCtrl& OnConsoleEvent() const { return onConsoleEvent_; }
    void SetOnConsoleEvent(TNtServiceConsoleCtrl e) { onConsoleEvent_ = e; }

    TKvEventList& BeforeInstallHandlers() { return *lists_[0]; }
    TKvEventList& AfterInstallHandlers() { return *lists_[1]; }
    TKvEventList& BeforeUninstallHandlers() { return *lists_[2]; }
    TKvEventList& AfterUninstallHandlers() { return *lists_[3]; }
    TKvEventList& ContinueHandlers() { return *lists_[4]; }
    TKvEventList& PauseHandlers() { return *lists_[5]; }
    TKvEventList& StartHandlers() { return *lists_[6]; }
    TKvEventList& StopHandlers() { return *lists_[7]; }

    // ---- Run-time state ----
    TNTEventLog& EventLog();
    const TStringList& Params() const { return *params_; }
    SERVICE_STATUS_HANDLE StatusHandle() const { return statusHandle_; }
    TServiceState State() const { return state_; }
    const SERVICE_STATUS& Status() const { return status_; }
    bool Started() const { return started_; }
    // True while a pause holds the service thread (SuspendOnPause).
    bool Suspended() const { return pauseGate_.Holding(); }
    DWORD ServiceThreadId() const { return pauseGate_.ThreadId(); }
    HANDLE ServiceThreadHandle() const { return serviceThreadHandle_; }
    TKvSynchronizer* Synchronizer() const { return synchronizer_; }
    const TEntryThunks& Thunks() const { return *thunks_; }
    // Waits, briefly, for a service thread that has reported STOPPED to leave its run. The
    // last STOPPED report lets the dispatcher return, and the program's end then destroys
    // the modules: the application waits here for each of them first.
    void AwaitRunEnd() const;
    DWORD Win32ExitCode = 0;
    DWORD ServiceSpecificExitCode = 0;

    // ---- Numbers for the service manager ----
    DWORD ServiceTypeValue() const;
    DWORD StartTypeValue() const;
    DWORD ErrorControlValue() const;
    DWORD ControlsAcceptedValue() const;
    DWORD StateValue() const;

    // ---- Status reporting ----
    void SetStatus(TServiceState newState);
    void ReportStatus();

    // ---- The service thread ----
    static void WINAPI ServiceMain(TNtService* self, DWORD argCount, LPSTR* argVector);
    static void WINAPI ControlHandler(TNtService* self, DWORD code);
    static BOOL WINAPI ConsoleCtrlHandler(TNtService* self, DWORD ctrlType);

    bool HandleStart();
    void HandleStop();
    void HandlePause();
    void HandleContinue();
    void HandleInterrogate();
    void HandleShutdown();
    void HandlePreshutdown();
    bool ForwardKeyMessage(const MSG& msg);

    virtual bool DoStart();
    virtual bool DoStop();
    virtual bool DoPause();
    virtual bool DoContinue();
    virtual void DoExecute();
    virtual void DoShutdown();
    virtual void DoPreshutdown();
    virtual void ProcessRequests(bool waitForMessage);
    virtual void DoCustomControl(int32_t controlCode);
    virtual void Install();
    virtual void Uninstall();

  protected:
    // Applies a derived module's stored settings; called last by its constructor.
    void ReadStoredForm(const TStoredForm& form);
    void SetProperty(const std::string& name, const std::string& value);

  private:
    void LogError(const std::string& message);
    bool RunActionEvent(const TNtServiceActionEvent& event, bool gated, TKvEventList& list,
                        const char* failure);
    void HandleControl(DWORD code);
    void ApplyDeclaredConfig(SC_HANDLE service);

    bool allowStop_ = true;
    bool allowPause_ = true;
    bool suspendOnPause_ = true;
    std::unique_ptr<TStringList> dependsOnServices_;
    std::unique_ptr<TStringList> dependsOnGroups_;
    std::string displayName_;
    TErrorSeverity errorSeverity_ = esNormal;
    std::unique_ptr<TNTEventLog> eventLog_;
    bool interactive_ = false;
    std::string loadGroup_;
    std::unique_ptr<TStringList> params_;
    TServiceType serviceType_ = stWin32;
    bool shareProcess_ = true;
    TStartType startType_ = stAuto;
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
    std::atomic<TServiceState> state_{ssStopped};
    SERVICE_STATUS status_{};
    DWORD tagId_ = 0;
    int32_t waitHint_ = 3000;
    std::string description_;
    DWORD failureResetPeriod_ = 0;
    std::vector<SC_ACTION> failureActions_;
    bool failureActionsOnNonCrash_ = false;
    bool delayedAutoStart_ = false;

    TNtServiceActionEvent beforeInstall_;
    TNotifyEvent afterInstall_;
    TNtServiceActionEvent beforeUninstall_;
    TNotifyEvent afterUninstall_;
    TNtServiceActionEvent onContinue_;
    TNotifyEvent onExecute_;
    TNtServiceActionEvent onPause_;
    TNotifyEvent onShutdown_;
    TNotifyEvent onPreshutdown_;
    TNtServiceActionEvent onStart_;
    TNtServiceActionEvent onStop_;
    TNtServiceControlEvent onCustomControl_;
    TNtServiceConsoleCtrl onConsoleEvent_;
    std::unique_ptr<TKvEventList> lists_[8];

    std::unique_ptr<TEntryThunks> thunks_;
    // The service thread's identifier and the pause hand-over, under one lock.
    TPauseGate pauseGate_;
    std::atomic<HANDLE> serviceThreadHandle_{nullptr};
    TKvSynchronizer* synchronizer_ = nullptr;
    bool started_ = false;
    bool useSynchronizer_ = false;
    // Counts the runs, so that a self-stop meant for one run never stops a later one.
    std::atomic<unsigned> run_{0};
    // Shared with self-stop threads, which may outlive the module.
    std::shared_ptr<SelfStopLink> selfStopLink_;

    friend class TSelfStopThread;
};

// Stops a service whose start was refused: after SelfStopDelay(WaitHint) on the
// self-stop clock it sends the stop control as the service manager would, unless that
// run has ended meanwhile or the module has been destroyed.
class TSelfStopThread : public TThread {
  public:
    explicit TSelfStopThread(TNtService* service);
    TNtService* Service;

  protected:
    void Execute() override;

  private:
    std::shared_ptr<SelfStopLink> link_;
    unsigned run_;
    DWORD delay_;
};

// ---- The service application ------------------------------------------------------------

// The process-wide object of the framework: owns the modules and decides in Run what the
// process does with them.
class TNtServiceApplication : public TComponent {
    KV_COMPONENT_CLASS()

  public:
    explicit TNtServiceApplication(TComponent* owner);
    ~TNtServiceApplication() override;

    // A module class is constructed owned by this application; any other class goes to
    // the platform application's form creation.
    virtual void CreateForm(const TComponentClass& instanceClass, TComponent*& reference);
    // -Version (or --version) prints "NAME VERSION" and ends the program with exit code 0
    // here, before anything else is read.
    virtual void Initialize();
    virtual void Run();

    void RegisterServices(bool install, bool raiseErrors);
    // The owned components that are service modules, counted anew on every call.
    int ServiceCount() const;
    // Waits for every service module's thread that has reported STOPPED to leave its run.
    void AwaitServiceRuns();
    bool EndSessionHook(TMessage& message);
    void LogException(TObject* sender, const std::exception& error);

    TNTEventLog* EventLog = nullptr;
    bool DebugMode = false;
    TKvSynchronizer* Synchronizer = nullptr;
};

// Runs the dispatcher with the service table, then ends the main thread's message loop.
class TNtServiceApplicationThread : public TThread {
  public:
    explicit TNtServiceApplicationThread(const SERVICE_TABLE_ENTRYA* table);

  protected:
    void Execute() override;

  private:
    const SERVICE_TABLE_ENTRYA* table_;
};

// The universal (\\server\share) form of a path on a redirected network drive; false,
// leaving the output alone, for any other path.
bool GetUniversalName(const std::string& path, std::string& universalName);

// Destroys the platform application's components and then the modules at the end of the
// process, before the units are finalised.
void ReleaseComponentsAtExit();

// ---- The framework's process-wide state ----------------------------------------------------

// The one service application; null before the unit's start-up and after its finalisation.
extern TNtServiceApplication* ServiceApplication;
// The number of the registered "KvettoServiceControlMessage"; 0 until Run registers it.
extern UINT ServiceControlMessage;

// Start-up creates ServiceApplication; finalisation releases it. Needs Kvetto_WinVer,
// Kvetto_WinSvc, Forms, Kvetto_EventList and Kvetto_EventLog started first.
extern const UnitInfo Kvetto_NTService_Unit;

}  // namespace kv
