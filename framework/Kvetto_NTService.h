// Kvetto_NTService: the service framework unit.
#pragma once

#include <string>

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

}  // namespace kv
