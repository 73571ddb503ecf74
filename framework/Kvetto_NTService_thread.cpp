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

    const std::string& name = self->Name();
    self->statusHandle_ =
        InDebugMode()
            ? DebugRegisterServiceCtrlHandler(name.c_str(), self->thunks_->ControlHandler())
            : ScmRegisterServiceCtrlHandler(name.c_str(), self->thunks_->ControlHandler());
    if (self->statusHandle_ == nullptr) {
        self->LogError(SysErrorMessage(GetLastError()));
    }
    self->serviceThreadId_ = GetCurrentThreadId();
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
    // The run is over: a self-stop still waiting for it must not reach a later run, and
    // the thread's handle goes with it. (The control handler only resumes a thread that
    // has marked itself suspended, which a thread at this point never is.)
    ++self->run_;
    if (const HANDLE finished = self->serviceThreadHandle_.exchange(nullptr)) {
        CloseHandle(finished);
    }
}

void WINAPI TNtService::ControlHandler(TNtService* self, DWORD code) {
    // Resume first, then post: posted first, a pause could be carried out and the thread
    // suspended before this very call resumed it again. A resume that comes before the
    // suspend is kept for it, and a thread that finds a control waiting does not suspend.
    if (self->suspended_.exchange(false)) {
        ResumeThread(self->serviceThreadHandle_);
    }
    PostThreadMessageA(self->serviceThreadId_, ServiceControlMessage, code, 0);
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
    } else {
        SetStatus(previous);
    }
}

void TNtService::HandlePause() {
    const TServiceState previous = state_;
    SetStatus(ssPausePending);
    if (DoPause()) {
        SetStatus(ssPaused);
        if (suspendOnPause_) {
            suspended_ = true;
            // A control that is already waiting would find nobody to wake the thread.
            MSG waiting;
            if (PeekMessageA(&waiting, reinterpret_cast<HWND>(static_cast<intptr_t>(-1)),
                             ServiceControlMessage, ServiceControlMessage, PM_NOREMOVE)) {
                suspended_ = false;
            } else {
                SuspendThread(GetCurrentThread());
            }
        }
    } else {
        SetStatus(previous);
    }
}

void TNtService::HandleContinue() {
    const TServiceState previous = state_;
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

// ---- Self-stop ----------------------------------------------------------------------------

TSelfStopThread::TSelfStopThread(TNtService* service)
    : Service(service),
      link_(service->selfStopLink_),
      run_(service->run_),
      delay_(static_cast<DWORD>(4 * service->WaitHint())) {
    SetFreeOnTerminate(true);
    Start();
}

void TSelfStopThread::Execute() {
    std::unique_lock lock(link_->mutex);
    link_->gone.wait_for(lock, std::chrono::milliseconds(delay_),
                         [this] { return link_->service == nullptr; });
    // Only the run whose start was refused is stopped; a later run, or a module that is
    // gone, is left alone.
    if (link_->service != nullptr && link_->service->run_ == run_) {
        TNtService::ControlHandler(link_->service, SERVICE_CONTROL_STOP);
    }
}

}  // namespace kv
