// Thread handles, suspend and resume. A thread can only suspend itself here; another
// thread resumes it through a duplicated handle. Suspend and resume count like a
// semaphore, so a resume that arrives before the matching suspend is never lost.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "win32/kernel/handles.h"
#include "win32/kernel/internal.h"

namespace {

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

class ThreadObject : public kvwin32::KernelObject {
  public:
    explicit ThreadObject(DWORD id) : id_(id) {}

    DWORD Id() const { return id_; }

    // Blocks the calling thread (which must be this thread) until resumed.
    DWORD Suspend() {
        std::unique_lock lock(mutex_);
        if (earlyResumes_ > 0) {
            --earlyResumes_;
            return 0;
        }
        const DWORD previous = suspendCount_++;
        resumed_.wait(lock, [this] { return suspendCount_ == 0; });
        return previous;
    }

    DWORD Resume() {
        std::lock_guard lock(mutex_);
        const DWORD previous = suspendCount_;
        if (suspendCount_ == 0) {
            ++earlyResumes_;  // the suspend has not happened yet: keep the resume for it
        } else if (--suspendCount_ == 0) {
            resumed_.notify_all();
        }
        return previous;
    }

  private:
    const DWORD id_;
    std::mutex mutex_;
    std::condition_variable resumed_;
    DWORD suspendCount_ = 0;
    DWORD earlyResumes_ = 0;
};

std::shared_ptr<ThreadObject> CurrentThreadObject() {
    thread_local const auto self = std::make_shared<ThreadObject>(GetCurrentThreadId());
    return self;
}

std::shared_ptr<ThreadObject> ThreadFromHandle(HANDLE handle) {
    if (handle == kCurrentThread) {
        return CurrentThreadObject();
    }
    return kvwin32::LookupHandleAs<ThreadObject>(handle);
}

}  // namespace

HANDLE WINAPI GetCurrentThread() {
    return kCurrentThread;
}

HANDLE WINAPI GetCurrentProcess() {
    return kCurrentProcess;
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                            HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle, DWORD, BOOL,
                            DWORD dwOptions) {
    // Handles are duplicated within this process only.
    if (hSourceProcessHandle != kCurrentProcess || hTargetProcessHandle != kCurrentProcess) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::shared_ptr<kvwin32::KernelObject> object = hSourceHandle == kCurrentThread
                                                        ? CurrentThreadObject()
                                                        : kvwin32::LookupHandle(hSourceHandle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpTargetHandle != nullptr) {
        *lpTargetHandle = kvwin32::RegisterHandle(object);
    }
    if ((dwOptions & DUPLICATE_CLOSE_SOURCE) != 0 && hSourceHandle != kCurrentThread) {
        kvwin32::ReleaseHandle(hSourceHandle);
    }
    return TRUE;
}

DWORD WINAPI SuspendThread(HANDLE hThread) {
    const std::shared_ptr<ThreadObject> thread = ThreadFromHandle(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    if (thread->Id() != GetCurrentThreadId()) {
        // Stopping another thread at an arbitrary point is not offered on Linux.
        SetLastError(ERROR_NOT_SUPPORTED);
        return static_cast<DWORD>(-1);
    }
    return thread->Suspend();
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
    const std::shared_ptr<ThreadObject> thread = ThreadFromHandle(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    return thread->Resume();
}
