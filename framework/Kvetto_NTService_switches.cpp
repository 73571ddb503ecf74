// Command-line switches of the framework unit.
#include <algorithm>

#include "framework/Kvetto_NTService.h"
#include "runtime/System.h"
#include "win32/win32.h"

namespace kv {

namespace {

// Arguments are examined as short strings: what lies beyond 255 characters takes no part
// in matching and never reaches a value.
constexpr size_t kWorkingCopyLength = 255;

std::string WorkingCopy(int index) {
    return ParamStr(index).substr(0, kWorkingCopyLength);
}

bool SameText(const std::string& a, size_t aLength, const std::string& b) {
    return CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a.c_str(),
                          static_cast<int>(aLength), b.c_str(),
                          static_cast<int>(b.size())) == CSTR_EQUAL;
}

bool IsSwitchPrefix(char c) {
    return c == '-' || c == '/';
}

bool IsValueSeparator(char c) {
    return c == ':' || c == '=';
}

}  // namespace

bool FindSwitch(const std::string& name) {
    const std::string pattern = "-" + name;
    for (int i = 1; i <= ParamCount(); ++i) {
        std::string copy = WorkingCopy(i);
        if (!copy.empty() && copy[0] == '/') {
            copy[0] = '-';
        }
        if (SameText(copy, copy.size(), pattern)) {
            return true;
        }
    }
    return false;
}

bool FindSwitchValue(const std::string& name, std::string& value) {
    value.clear();
    const size_t length = name.size();
    for (int i = 1; i <= ParamCount(); ++i) {
        const std::string copy = WorkingCopy(i);
        if (copy.empty() || !IsSwitchPrefix(copy[0])) {
            continue;
        }
        const std::string rest = copy.substr(1);
        if (!SameText(rest, std::min(length, rest.size()), name)) {
            continue;
        }
        // An argument no longer than the name after its prefix never matches.
        if (rest.size() <= length || !IsValueSeparator(rest[length])) {
            continue;
        }
        value = rest.substr(length + 1);
        return true;
    }
    return false;
}

}  // namespace kv
