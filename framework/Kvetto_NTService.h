// Kvetto_NTService: the service framework unit.
#pragma once

#include <exception>
#include <mutex>
#include <string>

#include "runtime/Objects.h"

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

}  // namespace kv
