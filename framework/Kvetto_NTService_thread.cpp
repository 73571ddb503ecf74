// The service thread: ServiceMain sets the thread up, starts the service, runs its message
// loop until it stops and stops it. Controls arrive on the dispatcher's thread and are
// only posted to the service thread, which carries them out in queue order.
#include <chrono>

#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_DebugLib.h"
#include "platform/Kvetto_WinSvc.h"

namespace kv {

namespace {

constexpr UINT kKeyFirst = 0x0100;
constexpr UINT kKeyLast = 0x0108;
constexpr UINT kControlNotifyBase = 0xBC00;

bool InDebugMode() {
    return ServiceApplication != nullptr && ServiceApplication->DebugMode;
}

}  // namespace

// ---- Entry points -----------------------------------------------------------------------

void WINAPI TNtService::ServiceMain(TNtService* self, DWORD argCount, LPSTR* argVector) {
    self->params_->Clear();
    for (DWORD i = 0; i < argCount; ++i) {
        self->params_->Add(argVector[i] != nullptr ? argVector[i] : "");
    }
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before any control
    // The gate knows the thread before the handler is registered: a control that arrives
    // at the registration is posted here, not lost.
    self->pauseGate_.BeginRun(GetCurrentThreadId());

    const std::string& name = self->Name();
    self->statusHandle_ =
        InDebugMode()
            ? DebugRegisterServiceCtrlHandler(name.c_str(), self->thunks_->ControlHandler())
            : ScmRegisterServiceCtrlHandler(name.c_str(), self->thunks_->ControlHandler());
    if (self->statusHandle_ == nullptr) {
        self->LogError(SysErrorMessage(GetLastError()));
    }
    HANDLE handle = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle,
                         THREAD_SUSPEND_RESUME | 1 /* THREAD_TERMINATE */, FALSE, 0)) {
        self->LogError(SysErrorMessage(GetLastError()));
        handle = nullptr;
    }
    self->serviceThreadHandle_ = handle;
    ++self->run_;

    try {
        self->started_ = self->HandleStart();
        try {
            self->DoExecute();
        } catch (...) {
            self->HandleStop();
            throw;
        }
        self->HandleStop();
    } catch (const Exception& e) {
        self->LogError(e.Message());
    }
    self->pauseGate_.EndRun();
    // The run is over: the thread's handle goes with it, and a self-stop still waiting for
    // it must not reach a later run. Counting the run's end is the thread's last touch of
    // the module, which may be destroyed as soon as it is counted.
    if (const HANDLE finished = self->serviceThreadHandle_.exchange(nullptr)) {
        CloseHandle(finished);
    }
    ++self->run_;
}

void WINAPI TNtService::ControlHandler(TNtService* self, DWORD code) {
    // Posting and waking a paused thread are one step of the gate, so the wake-up cannot
    // fall between a pause's look at what is waiting and its wait.
    self->pauseGate_.Post(ServiceControlMessage, code);
}

BOOL WINAPI TNtService::ConsoleCtrlHandler(TNtService* self, DWORD ctrlType) {
    TKvConsoleEventType code;
    switch (ctrlType) {
        case CTRL_C_EVENT:
            code = ceCtrlC;
            break;
        case CTRL_BREAK_EVENT:
            code = ceCtrlBreak;
            break;
        case CTRL_CLOSE_EVENT:
            code = ceClose;
            break;
        case CTRL_LOGOFF_EVENT:
            code = ceLogoff;
            break;
        case CTRL_SHUTDOWN_EVENT:
            code = ceShutdown;
            break;
        default:
            return FALSE;
    }
    bool doNotHandleNext = false;
    if (self->onConsoleEvent_.Assigned()) {
        self->onConsoleEvent_(self, code, doNotHandleNext);
    }
    return doNotHandleNext ? static_cast<BOOL>(~0u) : FALSE;
}

// ---- Handling on the service thread --------------------------------------------------------

bool TNtService::HandleStart() {
    SetStatus(ssStartPending);
    const bool ok = DoStart();
    SetStatus(ssRunning);
    if (ok) {
        if (useSynchronizer_) {
            synchronizer_ = new TKvSynchronizer;
        }
    } else {
        new TSelfStopThread(this);
    }
    return ok;
}

void TNtService::HandleStop() {
    const TServiceState previous = state_;
    if (previous == ssStopped) {
        return;
    }
    SetStatus(ssStopPending);
    if (DoStop()) {
        delete synchronizer_;
        synchronizer_ = nullptr;
        SetStatus(ssStopped);
        started_ = false;
        pauseGate_.EndRun();
    } else {
        SetStatus(previous);
    }
}

void TNtService::HandlePause() {
    const TServiceState previous = state_;
    // A pause or continue that waited behind the stop (the manager delivers them while the
    // service still reports running) comes to a service that has stopped: it is ignored.
    if (previous == ssStopped) {
        return;
    }
    SetStatus(ssPausePending);
    if (DoPause()) {
        SetStatus(ssPaused);
        if (suspendOnPause_) {
            // Held until a control waits; that control then waits in the queue, behind
            // whatever arrived meanwhile.
            pauseGate_.Hold(ServiceControlMessage);
        }
    } else {
        SetStatus(previous);
    }
}

void TNtService::HandleContinue() {
    const TServiceState previous = state_;
    if (previous == ssStopped) {
        return;
    }
    SetStatus(ssContinuePending);
    SetStatus(DoContinue() ? ssRunning : previous);
}

void TNtService::HandleInterrogate() {
    ReportStatus();
}

void TNtService::HandleShutdown() {
    SetStatus(ssStopPending);
    DoShutdown();
    SetStatus(ssStopped);
    pauseGate_.EndRun();
}

void TNtService::HandlePreshutdown() {
    SetStatus(ssStopPending);
    DoPreshutdown();
    SetStatus(ssStopped);
    pauseGate_.EndRun();
}

void TNtService::HandleControl(DWORD code) {
    switch (code) {
        case SERVICE_CONTROL_STOP:
            HandleStop();
            break;
        case SERVICE_CONTROL_PAUSE:
            HandlePause();
            break;
        case SERVICE_CONTROL_CONTINUE:
            HandleContinue();
            break;
        case SERVICE_CONTROL_INTERROGATE:
            HandleInterrogate();
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            HandleShutdown();
            break;
        case SERVICE_CONTROL_PRESHUTDOWN:
            HandlePreshutdown();
            break;
        default:
            DoCustomControl(static_cast<int32_t>(code));
    }
}

// ---- The virtual operations ---------------------------------------------------------------

bool TNtService::RunActionEvent(const TNtServiceActionEvent& event, bool gated, TKvEventList& list,
                                const char* failure) {
    bool doAction = true;
    if ((!gated || started_) && event.Assigned()) {
        try {
            event(this, doAction);
        } catch (const Exception& e) {
            LogError(Format(failure, e.Message().c_str()));
            doAction = false;
        }
    }
    if (doAction) {
        CallHandlers(list, this);
    }
    return doAction;
}

bool TNtService::DoStart() {
    const bool doAction =
        RunActionEvent(onStart_, false, StartHandlers(), "Service starting failed : \"%s\"");
    if (doAction && onConsoleEvent_.Assigned()) {
        SetConsoleCtrlHandler(thunks_->ConsoleHandler(), TRUE);
    }
    return doAction;
}

bool TNtService::DoStop() {
    const bool doAction =
        RunActionEvent(onStop_, true, StopHandlers(), "Service stopping failed : \"%s\"");
    if (doAction) {
        SetConsoleCtrlHandler(thunks_->ConsoleHandler(), FALSE);
    }
    return doAction;
}

bool TNtService::DoPause() {
    return RunActionEvent(onPause_, true, PauseHandlers(), "Service pausing failed : \"%s\"");
}

bool TNtService::DoContinue() {
    return RunActionEvent(onContinue_, true, ContinueHandlers(),
                          "Service continuing failed : \"%s\"");
}

void TNtService::DoExecute() {
    try {
        if (started_ && onExecute_.Assigned()) {
            onExecute_(this);
        } else {
            ProcessRequests(true);
        }
        ProcessRequests(false);
    } catch (const Exception& e) {
        LogError(Format("Service execution failed : \"%s\"", e.Message().c_str()));
    }
}

void TNtService::DoShutdown() {
    if (onShutdown_.Assigned()) {
        onShutdown_(this);
    }
}

void TNtService::DoPreshutdown() {
    if (onPreshutdown_.Assigned()) {
        onPreshutdown_(this);
    }
}

void TNtService::DoCustomControl(int32_t controlCode) {
    if (started_ && onCustomControl_.Assigned()) {
        onCustomControl_(this, controlCode);
    }
}

void TNtService::ProcessRequests(bool waitForMessage) {
    MSG msg;
    for (;;) {
        if (waitForMessage && state_ == ssStopped) {
            return;
        }
        const BOOL taken = waitForMessage ? GetMessageA(&msg, nullptr, 0, 0)
                                          : PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);
        if (taken == 0 || taken == -1) {
            return;
        }
        if (msg.hwnd == nullptr) {
            if (msg.message == ServiceControlMessage) {
                try {
                    HandleControl(static_cast<DWORD>(msg.wParam));
                } catch (const Exception& e) {
                    LogError(Format("Service execution failed : \"%s\"", e.Message().c_str()));
                }
            } else {
                TMessage record{msg.message, msg.wParam, msg.lParam, 0};
                Dispatch(record);
            }
        } else if (!ForwardKeyMessage(msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
}

bool TNtService::ForwardKeyMessage(const MSG& msg) {
    if (msg.message < kKeyFirst || msg.message > kKeyLast) {
        return false;
    }
    HWND target = msg.hwnd;
    if (const HWND capture = GetCapture()) {
        if (GetWindowLongPtrA(capture, GWLP_HINSTANCE) !=
            reinterpret_cast<LONG_PTR>(GetModuleHandleA(nullptr))) {
            return false;
        }
        target = capture;
    }
    return SendMessageA(target, msg.message + kControlNotifyBase, msg.wParam, msg.lParam) != 0;
}

// ---- The pause hand-over -------------------------------------------------------------------

TPauseGate::~TPauseGate() {
    std::unique_lock lock(mutex_);
    open_ = false;
    wake_.notify_all();
    left_.wait(lock, [this] { return !inside_; });
}

void TPauseGate::BeginRun(DWORD threadId) {
    std::lock_guard lock(mutex_);
    threadId_ = threadId;
    open_ = true;
}

void TPauseGate::EndRun() {
    {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    wake_.notify_all();
}

BOOL TPauseGate::Post(UINT message, DWORD code) {
    bool release = false;
    BOOL posted;
    {
        std::lock_guard lock(mutex_);
        posted = PostThreadMessageA(threadId_, message, code, 0);
        if (posted) {
            ++posts_;
            release = holding_;
        }
    }
    if (release) {
        wake_.notify_one();
    }
    return posted;
}

void TPauseGate::Hold(UINT message) {
    std::unique_lock lock(mutex_);
    if (!open_) {
        return;
    }
    const uint64_t seen = posts_;
    inside_ = true;
    const std::function<void()> afterLook = afterLook_;
    lock.unlock();
    // The look runs without the lock: a peek also handles messages sent to this thread
    // (the synchronizer's), and what they run must be free to send a control.
    MSG waiting;
    const bool controlWaits =
        PeekMessageA(&waiting, nullptr, message, message, PM_NOREMOVE) != FALSE;
    if (afterLook) {
        afterLook();
    }
    lock.lock();
    if (!controlWaits) {
        holding_ = true;
        wake_.wait(lock, [&] { return posts_ != seen || !open_; });
        holding_ = false;
    }
    inside_ = false;
    // Under the lock: once it is released, a destructor waiting for this thread may go on.
    left_.notify_all();
}

bool TPauseGate::Holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
}

DWORD TPauseGate::ThreadId() const {
    std::lock_guard lock(mutex_);
    return threadId_;
}

void TPauseGate::SetAfterLook(std::function<void()> afterLook) {
    std::lock_guard lock(mutex_);
    afterLook_ = std::move(afterLook);
}

// ---- Self-stop ----------------------------------------------------------------------------

namespace {

TSelfStopClock g_steadyClock;
std::atomic<TSelfStopClock*> g_selfStopClock{&g_steadyClock};

}  // namespace

bool TSelfStopClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                             std::chrono::milliseconds delay, const std::function<bool()>& done) {
    return wake.wait_for(lock, delay, done);
}

DWORD SelfStopDelay(int32_t waitHint) {
    // INFINITE is all bits set: the longest finite wait is one less.
    constexpr int64_t kLongestWait = 0xFFFFFFFE;
    const int64_t delay = 4 * static_cast<int64_t>(waitHint);
    return static_cast<DWORD>(delay < 0 ? 0 : delay > kLongestWait ? kLongestWait : delay);
}

void detail::SetSelfStopClock(TSelfStopClock* clock) {
    g_selfStopClock = clock != nullptr ? clock : &g_steadyClock;
}

TSelfStopThread::TSelfStopThread(TNtService* service)
    : Service(service),
      link_(service->selfStopLink_),
      run_(service->run_),
      delay_(SelfStopDelay(service->WaitHint())) {
    SetFreeOnTerminate(true);
    Start();
}

void TSelfStopThread::Execute() {
    std::unique_lock lock(link_->mutex);
    g_selfStopClock.load()->WaitFor(lock, link_->gone, std::chrono::milliseconds(delay_),
                                    [this] { return link_->service == nullptr; });
    // Only the run whose start was refused is stopped; a later run, or a module that is
    // gone, is left alone.
    if (link_->service != nullptr && link_->service->run_ == run_) {
        TNtService::ControlHandler(link_->service, SERVICE_CONTROL_STOP);
    }
}

}  // namespace kv
