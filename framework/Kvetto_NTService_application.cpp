// The service application: owns the modules, registers or removes them, or hands them to
// the dispatcher and keeps the main thread's message loop running until all have stopped.
#include <cstdio>

#include "framework/Kvetto_NTService.h"
#include "platform/Kvetto_DebugLib.h"
#include "platform/Kvetto_WinSvc.h"
#include "runtime/System.h"

namespace kv {

KV_DEFINE_COMPONENT_CLASS(TNtServiceApplication, TComponent);

TNtServiceApplication* ServiceApplication = nullptr;
UINT ServiceControlMessage = 0;

namespace {

// The executable's file name without its directory.
std::string ExecutableFileName() {
    std::string path = ParamStr(0);
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a program goes by: its file name without the extension (.exe on Windows).
std::string ProgramName() {
    std::string name = ExecutableFileName();
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool IsServiceModule(const TComponent* component) {
    return component->ClassType().InheritsFrom(TNtService::ClassInfo);
}

}  // namespace

TNtServiceApplication::TNtServiceApplication(TComponent* owner) : TComponent(owner) {
    EventLog = new TNTEventLog(ExecutableFileName());
    Synchronizer = new TKvSynchronizer;
}

TNtServiceApplication::~TNtServiceApplication() {
    delete Synchronizer;
    Synchronizer = nullptr;
    delete EventLog;
    EventLog = nullptr;
    if (Application != nullptr) {
        Application->OnException.Clear();
    }
    Destroying();
    DestroyComponents();
}

void TNtServiceApplication::CreateForm(const TComponentClass& instanceClass,
                                       TComponent*& reference) {
    if (!instanceClass.InheritsFrom(TNtService::ClassInfo)) {
        Application->CreateForm(instanceClass, reference);
        return;
    }
    try {
        TComponent* instance = instanceClass.construct(this);
        reference = instance;
    } catch (...) {
        reference = nullptr;
        throw;
    }
}

void TNtServiceApplication::Initialize() {
    // First, before the program reads its settings or the registry: a question about the
    // program touches nothing of the machine.
    if (FindSwitch("Version") || FindSwitch("-version")) {
        std::printf("%s %s\n", ProgramName().c_str(), KVETTO_VERSION);
        std::fflush(stdout);
        Halt(0);
    }
    Application->ShowMainForm = false;
    Application->Initialize();
}

int TNtServiceApplication::ServiceCount() const {
    int count = 0;
    for (int i = 0; i < ComponentCount(); ++i) {
        count += IsServiceModule(Components(i)) ? 1 : 0;
    }
    return count;
}

bool TNtServiceApplication::EndSessionHook(TMessage& message) {
    return message.Msg == WM_ENDSESSION;
}

void TNtServiceApplication::LogException(TObject*, const std::exception& error) {
    if (EventLog != nullptr) {
        EventLog->LogMessage(error.what(), etError, 0, 1);
    }
}

void TNtServiceApplication::RegisterServices(bool install, bool raiseErrors) {
    const int count = ComponentCount();
    for (int i = 0; i < count; ++i) {
        TComponent* component = Components(i);
        if (!IsServiceModule(component)) {
            continue;
        }
        auto* service = static_cast<TNtService*>(component);
        try {
            bool doAction = true;
            const TNtServiceActionEvent& before =
                install ? service->BeforeInstall() : service->BeforeUninstall();
            if (before.Assigned()) {
                before(service, doAction);
            }
            if (!doAction) {
                return;
            }
            CallHandlers(
                install ? service->BeforeInstallHandlers() : service->BeforeUninstallHandlers(),
                service);
            if (install) {
                service->Install();
            } else {
                service->Uninstall();
            }
            CallHandlers(
                install ? service->AfterInstallHandlers() : service->AfterUninstallHandlers(),
                service);
            const TNotifyEvent& after =
                install ? service->AfterInstall() : service->AfterUninstall();
            if (after.Assigned()) {
                after(service);
            }
            // One line per service, so that whoever ran -Install or -UnInstall sees it done.
            std::printf("%s %s.\n", service->Name().c_str(), install ? "installed" : "removed");
            std::fflush(stdout);
        } catch (...) {
            if (raiseErrors) {
                throw;
            }
        }
    }
}

void TNtServiceApplication::Run() {
    Application->HookMainWindow(Bind<&TNtServiceApplication::EndSessionHook>(this));
    AddExitProc(ReleaseComponentsAtExit);
    if (FindSwitch("Install")) {
        RegisterServices(true, true);
        return;
    }
    if (FindSwitch("UnInstall")) {
        RegisterServices(false, true);
        return;
    }
    if (FindSwitch("ReInstall")) {
        RegisterServices(false, false);
        RegisterServices(true, true);
        return;
    }

    ServiceControlMessage = RegisterWindowMessageA("KvettoServiceControlMessage");
    if (ServiceControlMessage == 0) {
        EventLog->LogMessage(SysErrorMessage(GetLastError()), etError, 0, 1);
        return;
    }
    const int count = ServiceCount();
    Application->OnException = Bind<&TNtServiceApplication::LogException>(this);
    // The table lives as long as the process: the dispatcher may use it to the end.
    static std::vector<std::unique_ptr<SERVICE_TABLE_ENTRYA[]>> tables;
    tables.push_back(std::make_unique<SERVICE_TABLE_ENTRYA[]>(static_cast<size_t>(count) + 1));
    SERVICE_TABLE_ENTRYA* table = tables.back().get();
    int next = 0;
    for (int i = 0; i < ComponentCount(); ++i) {
        if (IsServiceModule(Components(i))) {
            auto* service = static_cast<TNtService*>(Components(i));
            table[next].lpServiceName = const_cast<LPSTR>(service->Name().c_str());
            table[next].lpServiceProc = service->Thunks().ServiceMain();
            ++next;
        }
    }
    table[next].lpServiceName = nullptr;
    table[next].lpServiceProc = nullptr;

    DebugMode = FindSwitch("Debug");
    if (DebugMode) {
        LoadDebugLibrary();
        DebugStartServiceCtrlDispatcher(table);
    } else {
        new TNtServiceApplicationThread(table);
        while (!Application->Terminated()) {
            Application->HandleMessage();
        }
    }
    // The dispatcher has returned: the services' threads leave their runs before anything
    // that ends the program can destroy the modules under them.
    AwaitServiceRuns();
    PostQuitMessage(0);
    while (!Application->Terminated()) {
        Application->HandleMessage();
    }
    Application->Terminate();
}

TNtServiceApplicationThread::TNtServiceApplicationThread(const SERVICE_TABLE_ENTRYA* table)
    : table_(table) {
    SetFreeOnTerminate(true);
    Start();
}

void TNtServiceApplicationThread::Execute() {
    if (!ScmStartServiceCtrlDispatcher(table_)) {
        ServiceApplication->EventLog->LogMessage(SysErrorMessage(GetLastError()), etError, 0, 1);
    }
    PostMessageA(Application->Handle(), WM_QUIT, 0, 0);
}

void TNtServiceApplication::AwaitServiceRuns() {
    for (int i = 0; i < ComponentCount(); ++i) {
        if (IsServiceModule(Components(i))) {
            static_cast<TNtService*>(Components(i))->AwaitRunEnd();
        }
    }
}

void ReleaseComponentsAtExit() {
    if (Application != nullptr) {
        if (Application->Handle() != nullptr) {
            ShowOwnedPopups(Application->Handle(), FALSE);
        }
        Application->ShowHint = false;
        Application->DestroyingAll();
        Application->DestroyComponents();
    }
    if (ServiceApplication != nullptr) {
        ServiceApplication->AwaitServiceRuns();
        ServiceApplication->DestroyingAll();
        ServiceApplication->DestroyComponents();
    }
}

namespace {

void InitializeNTService() {
    ServiceApplication = new TNtServiceApplication(nullptr);
}

void FinalizeNTService() {
    delete ServiceApplication;
    ServiceApplication = nullptr;
}

// The service application drives the platform application (Forms), writes through the
// event log, reaches the service manager through the binding, and its modules carry
// handler lists; left out, any of these would fail at its first use, far from the cause.
constexpr const char* kNeeds[] = {"Kvetto_WinVer", "Kvetto_WinSvc", "Forms", "Kvetto_EventList",
                                  "Kvetto_EventLog"};

}  // namespace

const UnitInfo Kvetto_NTService_Unit{"Kvetto_NTService", InitializeNTService, FinalizeNTService,
                                     kNeeds};

}  // namespace kv
