// The synchronizer of the framework unit.
#include "framework/Kvetto_NTService.h"
#include "runtime/UtilWindow.h"

namespace kv {

// Runs a method on the thread that created the synchronizer: Synchronize sends CM_EXECPROC to its
// window, and WndProc runs the method there and keeps an exception for the sender.
TKvSynchronizer::TKvSynchronizer() {
    WindowHandle = AllocateHWnd(Bind<&TKvSynchronizer::WndProc>(this));
}

TKvSynchronizer::~TKvSynchronizer() {
    DeallocateHWnd(WindowHandle);
}

void TKvSynchronizer::WndProc(TMessage& message) {
    if (message.Msg != CM_EXECPROC) {
        message.Result = DefWindowProcA(WindowHandle, message.Msg, message.WParam, message.LParam);
        return;
    }
    message.Result = 0;
    SyncException = nullptr;
    try {
        if (Method.Assigned()) {
            Method();
        }
    } catch (...) {
        // Taken over here; nothing leaves the window procedure.
        SyncException = std::current_exception();
    }
}

void TKvSynchronizer::Synchronize(TThreadMethod method) {
    // Method and SyncException serve one call at a time, so other callers wait here.
    std::lock_guard lock(sending_);
    Method = method;
    // Returns only when WndProc is done; the window's thread must be handling messages, or the
    // caller stays blocked.
    SendMessageA(WindowHandle, CM_EXECPROC, 0, 0);
    if (SyncException) {
        std::exception_ptr raised = nullptr;
        std::swap(raised, SyncException);
        std::rethrow_exception(raised);
    }
}

}  // namespace kv
