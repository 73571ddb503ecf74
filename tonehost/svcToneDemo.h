// svcToneDemo: the tone service module. A running copy publishes its service thread's id
// in the data file under its service name and sounds a tone for every note posted to
// that thread.
#pragma once

#include <string>

#include "framework/Kvetto_NTService.h"

namespace kv {

// A note posted to a tone service's thread: wParam the frequency in hertz, lParam the
// duration in milliseconds.
constexpr UINT WM_PLAYNOTE = WM_USER + 1;

class TsvcServiceBase : public TNtService {
    KV_COMPONENT_CLASS()

  public:
    explicit TsvcServiceBase(TComponent* owner);

    void svcServiceBaseStart(TNtService* sender, bool& doAction);
    void svcServiceBaseStop(TNtService* sender, bool& doAction);
    void PlayNote(TMessage& message);

    static const TStoredForm StoredForm;

  protected:
    static const MessageTable kMessages;
    const MessageTable* GetMessageTable() const override { return &kMessages; }
};

// A file of the host named after its executable with `extension`: beside the executable on
// Windows and in a build tree; for an installed host on Linux, whose directory belongs to
// the system, in the configuration directory (`settings`) or the platform root.
std::string HostFileName(const std::string& extension, bool settings);
// The data file that the running services write: HostFileName(".DAT", false).
std::string DataFileName();
// Writes the one key "ThreadId" of `section`, under a lock shared by every copy in the
// process. Raises "Unable to write to %s" when the file cannot be written.
void PublishThreadId(const std::string& section, DWORD threadId);

// The path of the running executable with its extension (from the last dot of the file
// name on) replaced by `extension`; a name without a dot gets it appended.
std::string ChangeFileExt(const std::string& path, const std::string& extension);

extern const UnitInfo svcToneDemo_Unit;

}  // namespace kv
