// Threads and their handles: CreateThread, ExitThread, exit codes, suspend and resume. A
// thread can only suspend itself here; another thread resumes it through a duplicated
// handle. A thread's handle is signalled once it has ended (see ThreadState in
// waitables.h), whoever started it.
#include <pthread.h>

#include <cerrno>

#include <memory>
#include <mutex>

#include "win32/kernel/handles.h"
#include "win32/kernel/internal.h"
#include "win32/kernel/waitables.h"

namespace kvwin32 {

ThreadObject::ThreadObject(DWORD id, DWORD suspendCount) : id_(id), suspendCount_(suspendCount) {}

void ThreadObject::SetId(DWORD id) {
    {
        std::lock_guard lock(mutex_);
        id_.store(id, std::memory_order_release);
    }
    changed_.notify_all();
}

void ThreadObject::WaitForId() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return Id() != 0; });
}

void ThreadObject::End(DWORD exitCode, WakeList& wakes) {
    ended_ = true;
    exitCode_ = exitCode;
    SatisfyWaiters(wakes);
}

DWORD ThreadObject::Suspend() {
    std::unique_lock lock(mutex_);
    if (earlyResumes_ > 0) {
        --earlyResumes_;
        return 0;
    }
    const DWORD previous = suspendCount_++;
    changed_.wait(lock, [this] { return suspendCount_ == 0; });
    return previous;
}

DWORD ThreadObject::Resume() {
    DWORD previous;
    {
        std::lock_guard lock(mutex_);
        previous = suspendCount_;
        if (suspendCount_ == 0) {
            ++earlyResumes_;  // the suspend has not happened yet: keep the resume for it
            return previous;
        }
        if (--suspendCount_ != 0) {
            return previous;
        }
    }
    changed_.notify_all();
    return previous;
}

void ThreadObject::WaitUntilResumed() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return suspendCount_ == 0; });
}

}  // namespace kvwin32

namespace {

using kvwin32::ThreadObject;

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

std::shared_ptr<ThreadObject> CurrentThreadObject() {
    return kvwin32::CurrentThreadState().Object();
}

std::shared_ptr<ThreadObject> ThreadFromHandle(HANDLE handle) {
    if (handle == kCurrentThread) {
        return CurrentThreadObject();
    }
    return kvwin32::LookupHandleAs<ThreadObject>(handle);
}

struct StartBlock {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    std::shared_ptr<ThreadObject> object;
};

void* RunThread(void* argument) {
    std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(argument));
    // The thread's state is made first, so that it is destroyed last: the handle is
    // signalled after every other thread-local object of the thread is gone.
    kvwin32::ThreadState& self = kvwin32::CurrentThreadState();
    self.object = start->object;
    start->object->SetId(self.id);
    start->object->WaitUntilResumed();
    start->object->RunApcs();  // those queued before it began, as on Windows
    const LPTHREAD_START_ROUTINE routine = start->routine;
    const LPVOID parameter = start->parameter;
    start.reset();
    self.exitCode = routine(parameter);
    return nullptr;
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

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const DWORD suspendCount = (dwCreationFlags & CREATE_SUSPENDED) != 0 ? 1 : 0;
    auto object = std::make_shared<ThreadObject>(0, suspendCount);
    auto start = std::make_unique<StartBlock>(StartBlock{lpStartAddress, lpParameter, object});

    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Windows reserves at least the program's default stack whatever is asked; so does
    // this, with the system's default, and more when more is asked.
    size_t stack = 0;
    ::pthread_attr_getstacksize(&attributes, &stack);
    if (dwStackSize > stack) {
        ::pthread_attr_setstacksize(&attributes, dwStackSize);
    }
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attributes, RunThread, start.get());
    ::pthread_attr_destroy(&attributes);
    if (rc != 0) {
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : kvwin32::ErrorFromErrno(rc));
        return nullptr;
    }
    start.release();  // the thread's now
    // The id is the thread's Linux id, which only the thread itself can tell.
    object->WaitForId();
    if (lpThreadId != nullptr) {
        *lpThreadId = object->Id();
    }
    return kvwin32::RegisterHandle(std::move(object));
}

void WINAPI ExitThread(DWORD dwExitCode) {
    kvwin32::CurrentThreadState().exitCode = dwExitCode;
    ::pthread_exit(nullptr);
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    const std::shared_ptr<ThreadObject> thread = ThreadFromHandle(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(kvwin32::WaitLock());
    *lpExitCode = thread->ExitCode();
    return TRUE;
}

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    const std::shared_ptr<ThreadObject> thread = ThreadFromHandle(hThread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (pfnAPC == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD error = thread->QueueApc(pfnAPC, dwData);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    return 1;
}

DWORD WINAPI GetThreadId(HANDLE Thread) {
    const std::shared_ptr<ThreadObject> thread = ThreadFromHandle(Thread);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return thread->Id();
}
