// The one Windows command-line split: what a program's arguments are (ParamStr), what a
// service's ImagePath runs, and how settings that hold several arguments read.
// Header-only so that the Windows build, which has no layer library, uses the same code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvwin32 {

// Blanks and control characters separate arguments; a double quote opens a stretch that
// runs to the next one (blanks included) and the quotes are removed; an empty pair of
// quotes between arguments is no argument, inside one it just vanishes. 8-bit characters
// are ordinary. Element 0 is the program as written.
inline std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    const auto at = [&](size_t i) {
        return i < line.size() ? static_cast<unsigned char>(line[i]) : 0u;
    };
    size_t i = 0;
    for (;;) {
        for (;;) {
            while (i < line.size() && at(i) <= ' ') {
                ++i;
            }
            if (at(i) == '"' && at(i + 1) == '"') {
                i += 2;
            } else {
                break;
            }
        }
        if (i >= line.size()) {
            break;
        }
        std::string arg;
        while (i < line.size() && at(i) > ' ') {
            if (at(i) == '"') {
                ++i;
                while (i < line.size() && at(i) != '"') {
                    arg += line[i++];
                }
                if (i < line.size()) {
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace kvwin32
