// The host's entry: start or stop a service by name, or create the tone service modules
// from the INI file (install) or the registry record (every other run) and run them.
#pragma once

#include <string>

namespace kv {

// The host INI file that -Install reads: HostFileName(".INI", true).
std::string HostIniFileName();
// The registry record under HKEY_LOCAL_MACHINE.
inline constexpr const char* kToneDemoKey = "Software\\Kvetto\\ToneDemo";

void CreateServicesFromIni();
void CreateServicesFromRegistry();
void StartServiceByName(const std::string& name);
void StopServiceByName(const std::string& name);

// The entry's body: gives the exit code; errors escape to the caller.
int HostMain();

}  // namespace kv
