// The application object: a hidden main window on the main thread, the main thread's
// message handling, hooks of the main window, the exception event and form creation.
#pragma once

#include <exception>
#include <vector>

#include "runtime/Classes.h"
#include "runtime/System.h"

namespace kv {

// A hook of the main window: true when it has handled the message.
using TWindowHook = TMethod<bool(TMessage& message)>;
using TExceptionEvent = TMethod<void(TObject* sender, const std::exception& error)>;

class TApplication : public TComponent {
    KV_COMPONENT_CLASS()

  public:
    explicit TApplication(TComponent* owner);
    ~TApplication() override;

    // The hidden main window, owned by the thread that created the application.
    HWND Handle() const { return handle_; }

    bool ShowMainForm = true;
    bool ShowHint = true;
    TExceptionEvent OnException;

    void Initialize() {}
    // Takes one message from the queue and dispatches it, or waits for the next one when
    // the queue is empty. An error escaping the dispatch goes to HandleException.
    void HandleMessage();
    // Handles every message that is there, without waiting.
    void ProcessMessages();
    // Handles messages until the application is terminated.
    void Run();
    // Asks the message loop to end (a quit message).
    void Terminate() { PostQuitMessage(0); }
    bool Terminated() const { return terminated_; }

    void HookMainWindow(TWindowHook hook);
    void UnhookMainWindow(TWindowHook hook);

    // Reports the exception being handled: to OnException when assigned, else through
    // ShowException. The silent EAbort is dropped.
    void HandleException(TObject* sender);
    // The default display of an error.
    void ShowException(const std::exception& error);

    // Constructs a component of the class, owned by the application, and stores it in
    // `reference` once the construction has returned (null when it raises).
    void CreateForm(const TComponentClass& instanceClass, TComponent*& reference);

  private:
    bool ProcessMessage(MSG& msg);
    void WndProc(TMessage& message);

    HWND handle_ = nullptr;
    bool terminated_ = false;
    std::vector<TWindowHook> hooks_;
};

// The one application object, created by the Forms unit's start-up on the main thread.
extern TApplication* Application;
extern const UnitInfo Forms_Unit;

}  // namespace kv
