/*
 * Checks two building blocks of the framework: a list of notify handlers, and a synchronizer that
 * runs a method on the thread that made it. The list tests let several Recorder objects write to
 * one string, which shows the call order and that a raising handler does not stop the rest. The
 * synchronizer tests reach it in three ways: from another thread while a Pump serves messages, by
 * sending its window message directly, and from its own thread. Work notes which thread ran it,
 * and the errors must come back to the caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "framework/Kvetto_EventList.h"
#include "framework/Kvetto_NTService.h"
#include "tests/framework/Pump.h"

namespace {

// Derives from kv::TObject so that it can be passed as a sender too. All recorders of a test share
// one string, so calls on different objects appear in one order.
struct Recorder : kv::TObject {
    std::string* log;
    std::string name;
    Recorder(std::string* l, std::string n) : log(l), name(std::move(n)) {}
    // The cast is unchecked: a sender must be a Recorder or null.
    void Notify(kv::TObject* sender) {
        *log +=
            name + "(" + (sender == nullptr ? "null" : static_cast<Recorder*>(sender)->name) + ") ";
    }
    void Raise(kv::TObject*) {
        *log += name + "! ";
        throw kv::Exception("handler failed");
    }
};

TEST(TKvEventList, CallsHandlersInOrderOnTheirOwnObjects) {
    std::string log;
    Recorder a(&log, "a"), b(&log, "b"), sender(&log, "s");
    kv::TKvEventList list;
    EXPECT_EQ(list.Count(), 0);
    kv::CallHandlers(list, &sender);  // an empty list calls nothing
    EXPECT_EQ(log, "");
    list.Add(kv::Bind<&Recorder::Notify>(&a));
    list.Add(kv::Bind<&Recorder::Raise>(&b));
    list.Add(kv::Bind<&Recorder::Notify>(&b));
    kv::CallHandlers(list, &sender);
    EXPECT_EQ(log, "a(s) b! b(s) ");  // the raising handler stops nothing
    kv::TNotifyEvent item;
    // Indexes start at zero, so 2 is the third entry, the second one bound to b.
    list.GetItem(2, item);
    EXPECT_EQ(item.data, &b);
    // CallItem lets the handler's exception through. Only CallHandlers holds it back.
    EXPECT_THROW(list.CallItem(1, &sender), kv::Exception);
}

TEST(TKvEventList, IndexErrorsClearAndRemove) {
    std::string log;
    Recorder a(&log, "a"), b(&log, "b");
    kv::TKvEventList list;
    list.Add(kv::Bind<&Recorder::Notify>(&a));
    list.Add(kv::Bind<&Recorder::Notify>(&b));
    list.Add(kv::Bind<&Recorder::Notify>(&a));
    kv::TNotifyEvent item;
    try {
        // Three entries take the indexes 0 to 2, so 3 is the first one outside.
        list.GetItem(3, item);
        FAIL() << "no exception";
    } catch (const kv::EListError& e) {
        EXPECT_EQ(e.Message(), "List index out of bounds (3)");
    }
    EXPECT_TRUE(list.Remove(kv::Bind<&Recorder::Notify>(&a)));  // the first of two
    // An entry matches by method and object together. This object is still in the list, but with
    // Notify, so nothing is removed.
    EXPECT_FALSE(list.Remove(kv::Bind<&Recorder::Raise>(&a)));
    ASSERT_EQ(list.Count(), 2);
    list.GetItem(0, item);
    EXPECT_EQ(item.data, &b);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    list.Add(kv::Bind<&Recorder::Notify>(&b));  // usable again after Clear
    kv::CallHandlers(list, nullptr);
    EXPECT_EQ(log, "b(null) ");
}

// Only Run counts its calls. Fail sets ranOn and raises, so two Runs with a Fail between them give
// 2.
struct Work {
    std::atomic<DWORD> ranOn{0};
    int calls = 0;
    void Run() {
        ranOn = GetCurrentThreadId();
        ++calls;
    }
    void Fail() {
        ranOn = GetCurrentThreadId();
        throw kv::Exception("method failed");
    }
};

TEST(TKvSynchronizer, RunsTheMethodOnItsThreadAndRaisesItsErrorAtTheCaller) {
    kv::TKvSynchronizer sync;
    Work work;
    kvtest::Pump pump;
    std::string caught;
    std::thread caller([&] {
        sync.Synchronize(kv::Bind<&Work::Run>(&work));
        try {
            sync.Synchronize(kv::Bind<&Work::Fail>(&work));
        } catch (const kv::Exception& e) {
            caught = e.Message();
        }
        sync.Synchronize(kv::Bind<&Work::Run>(&work));  // the next call starts clean
        pump.Done();
    });
    ASSERT_TRUE(pump.Run());
    caller.join();
    EXPECT_EQ(work.ranOn.load(), GetCurrentThreadId());
    EXPECT_EQ(work.calls, 2);
    EXPECT_EQ(caught, "method failed");
    EXPECT_FALSE(sync.SyncException);
}

TEST(TKvSynchronizer, TheWindowProcedureKeepsTheErrorAndAnswersZero) {
    kv::TKvSynchronizer sync;
    Work work;
    // Bypasses Synchronize: the method is set by hand and the message sent to the window. The
    // error must be stored, not thrown out of the window procedure, which would unwind through the
    // system's code.
    sync.Method = kv::Bind<&Work::Fail>(&work);
    EXPECT_EQ(SendMessageA(sync.WindowHandle, kv::CM_EXECPROC, 0, 0), 0);
    ASSERT_TRUE(sync.SyncException);
    sync.Method = kv::Bind<&Work::Run>(&work);
    EXPECT_EQ(SendMessageA(sync.WindowHandle, kv::CM_EXECPROC, 0, 0), 0);
    EXPECT_FALSE(sync.SyncException);  // cleared before the method runs
    // Other messages go to the default procedure.
    EXPECT_EQ(SendMessageA(sync.WindowHandle, WM_QUERYENDSESSION, 0, 0), TRUE);
    EXPECT_EQ(work.calls, 1);
}

TEST(TKvSynchronizer, OnItsOwnThreadTheMethodRunsDirectly) {
    kv::TKvSynchronizer sync;
    Work work;
    sync.Synchronize(kv::Bind<&Work::Run>(&work));
    EXPECT_EQ(work.calls, 1);
    EXPECT_THROW(sync.Synchronize(kv::Bind<&Work::Fail>(&work)), kv::Exception);
    const HWND window = sync.WindowHandle;
    {
        // A second synchronizer comes and goes while the first lives. Its end must leave the first
        // one's window in place.
        kv::TKvSynchronizer other;
        EXPECT_TRUE(IsWindow(other.WindowHandle));
    }
    EXPECT_TRUE(IsWindow(window));
}

TEST(TKvSynchronizer, DestroyingItDestroysItsWindow) {
    auto* sync = new kv::TKvSynchronizer;
    // The handle is copied out first, since the object cannot be asked after the delete.
    const HWND window = sync->WindowHandle;
    ASSERT_TRUE(IsWindow(window));
    delete sync;
    EXPECT_FALSE(IsWindow(window));
}

}  // namespace
