// The strings of the A functions' structures as C++ strings: a text that may be null, and
// a multi-string (names separated by NULs, ending in an empty one) as a list.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace kvwin32 {

inline std::string Text(const char* text) {
    return text != nullptr ? text : "";
}

inline std::vector<std::string> SplitMultiString(const char* multi) {
    std::vector<std::string> out;
    for (const char* p = multi; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
        out.emplace_back(p);
    }
    return out;
}

}  // namespace kvwin32
