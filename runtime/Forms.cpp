/*
 * Runs the main thread's message loop and answers for the hidden main window. Run repeats
 * HandleMessage until terminated_ is set, by a quit message or by the end of the session. Messages
 * for the hidden window reach WndProc, which offers them to the hooks before handling them itself,
 * and exceptions caught during dispatch end in HandleException.
 */
#include "runtime/Forms.h"

#include <algorithm>

#include "runtime/UtilWindow.h"

namespace kv {

KV_DEFINE_COMPONENT_CLASS(TApplication, TComponent);

TApplication* Application = nullptr;

TApplication::TApplication(TComponent* owner) : TComponent(owner) {
    handle_ = AllocateHWnd(Bind<&TApplication::WndProc>(this));
}

TApplication::~TApplication() {
    // Destroys the owned components here, not in the base destructor, so that they can still use
    // the window and unhook themselves.
    Destroying();
    DestroyComponents();
    if (handle_ != nullptr) {
        DeallocateHWnd(handle_);
    }
}

void TApplication::WndProc(TMessage& message) {
    // Iterates over a copy because a hook may add or remove hooks. One removed during the round is
    // still called for this message.
    for (const TWindowHook& hook : std::vector<TWindowHook>(hooks_)) {
        if (hook(message)) {
            return;
        }
    }
    switch (message.Msg) {
        case WM_QUERYENDSESSION:
            message.Result = 1;
            break;
        case WM_ENDSESSION:
            // Zero means that the session is not ending after all.
            if (message.WParam != 0) {
                terminated_ = true;  // the session ends: so does the application
            }
            break;
        default:
            message.Result = DefWindowProcA(handle_, message.Msg, message.WParam, message.LParam);
    }
}

bool TApplication::ProcessMessage(MSG& msg) {
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        return false;
    }
    if (msg.message == WM_QUIT) {
        terminated_ = true;
        // True although nothing was dispatched: HandleMessage then does not wait, and Run sees the
        // flag at once.
        return true;
    }
    try {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    } catch (...) {
        HandleException(this);
    }
    return true;
}

void TApplication::HandleMessage() {
    MSG msg;
    if (!ProcessMessage(msg)) {
        WaitMessage();
    }
}

void TApplication::ProcessMessages() {
    MSG msg;
    while (ProcessMessage(msg)) {
    }
}

void TApplication::Run() {
    while (!terminated_) {
        HandleMessage();
    }
}

void TApplication::HookMainWindow(TWindowHook hook) {
    hooks_.push_back(hook);
}

void TApplication::UnhookMainWindow(TWindowHook hook) {
    // Removes one registration per call, so a hook added twice stays once.
    const auto it = std::find(hooks_.begin(), hooks_.end(), hook);
    if (it != hooks_.end()) {
        hooks_.erase(it);
    }
}

void TApplication::HandleException(TObject* sender) {
    try {
        // Rethrows the current exception to sort it by type, so this must be called from inside a
        // catch block; elsewhere it would terminate the program.
        throw;
    } catch (const EAbort&) {
        // silent by design
    } catch (const std::exception& error) {
        if (OnException.Assigned()) {
            OnException(sender, error);
        } else {
            ShowException(error);
        }
    } catch (...) {
        // The event takes a std::exception, so anything else thrown is reported through this
        // substitute.
        const Exception unknown("Unknown exception");
        if (OnException.Assigned()) {
            OnException(sender, unknown);
        } else {
            ShowException(unknown);
        }
    }
}

void TApplication::ShowException(const std::exception& error) {
    kv::ShowException(error);
}

void TApplication::CreateForm(const TComponentClass& instanceClass, TComponent*& reference) {
    try {
        TComponent* instance = instanceClass.construct(this);
        reference = instance;
    } catch (...) {
        reference = nullptr;
        throw;
    }
}

namespace {

void InitializeForms() {
    Application = new TApplication(nullptr);
}

void FinalizeForms() {
    // The pointer is cleared after the delete, so destructors of owned components can still reach
    // Application.
    delete Application;
    Application = nullptr;
}

}  // namespace

const UnitInfo Forms_Unit{"Forms", InitializeForms, FinalizeForms};

}  // namespace kv
