// Hidden windows bound to an object's method: every message sent or posted to the window
// reaches the method on the thread that allocated it.
#pragma once

#include "runtime/Objects.h"

namespace kv {

using TWndMethod = TMethod<void(TMessage& message)>;

// Creates a hidden (message-only) window owned by the calling thread.
HWND AllocateHWnd(TWndMethod method);
// Destroys it; its method is no longer called, not even for the destruction messages.
void DeallocateHWnd(HWND window);

}  // namespace kv
