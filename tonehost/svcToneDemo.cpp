#include "tonehost/svcToneDemo.h"

#include <mutex>

#include "runtime/IniFiles.h"

namespace kv {

KV_DEFINE_COMPONENT_CLASS(TsvcServiceBase, TNtService);

const MessageTable TsvcServiceBase::kMessages{
    nullptr, {MessageHandler<&TsvcServiceBase::PlayNote>(WM_PLAYNOTE)}};

// The module's stored description: its settings over the framework's defaults and its
// event bindings.
const TStoredForm TsvcServiceBase::StoredForm{
    {{"DisplayName", "NTService1"},
     {"Interactive", "True"},
     {"ShareProcess", "True"},
     {"StartType", "stManual"},
     {"UseSynchronizer", "False"}},
    {{"OnStart",
      [](TNtService* self) {
          auto* module = static_cast<TsvcServiceBase*>(self);
          module->SetOnStart(Bind<&TsvcServiceBase::svcServiceBaseStart>(module));
      }},
     {"OnStop", [](TNtService* self) {
          auto* module = static_cast<TsvcServiceBase*>(self);
          module->SetOnStop(Bind<&TsvcServiceBase::svcServiceBaseStop>(module));
      }}}};

TsvcServiceBase::TsvcServiceBase(TComponent* owner) : TNtService(owner) {
    ReadStoredForm(StoredForm);
}

std::string ChangeFileExt(const std::string& path, const std::string& extension) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return path + extension;
    }
    return path.substr(0, dot) + extension;
}

std::string HostFileName(const std::string& extension, [[maybe_unused]] bool settings) {
    const std::string beside = ChangeFileExt(ParamStr(0), extension);
#if defined(_WIN32)
    return beside;
#else
    const size_t slash = beside.rfind('/');
    return (settings ? kvwin32::ProgramConfigurationDirectory()
                     : kvwin32::ProgramStateDirectory()) +
           "/" + (slash == std::string::npos ? beside : beside.substr(slash + 1));
#endif
}

std::string DataFileName() {
    return HostFileName(".DAT", false);
}

void PublishThreadId(const std::string& section, DWORD threadId) {
    // Every copy writes the one file from its own thread; the profile update itself is
    // atomic for readers, and this lock keeps the copies of this process in turn.
    static std::mutex lock;
    std::lock_guard guard(lock);
    TIniFile data(DataFileName());
    data.WriteInteger(section, "ThreadId", static_cast<int>(threadId));
}

void TsvcServiceBase::svcServiceBaseStart(TNtService*, bool&) {
    PublishThreadId(Name(), GetCurrentThreadId());
}

void TsvcServiceBase::svcServiceBaseStop(TNtService*, bool&) {
    PublishThreadId(Name(), 0);
}

void TsvcServiceBase::PlayNote(TMessage& message) {
    // Returns when the tone has ended, so notes play one after another in queue order.
    Beep(static_cast<DWORD>(message.WParam), static_cast<DWORD>(message.LParam));
}

const UnitInfo svcToneDemo_Unit{"svcToneDemo", nullptr, nullptr};

}  // namespace kv
