// The tone client's logic, shared by its front ends and free of any window toolkit: the
// melody, the data file lookup and the click that posts the melody to the tone service.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "win32/win32.h"

namespace toneclient {

// The play-note thread message: wParam the frequency in hertz, lParam the duration in ms.
constexpr UINT WM_PLAYNOTE = WM_USER + 1;

struct TMelodyNote {
    int32_t Frequency;
    int32_t Duration;
};

// 55 notes, 23 seconds. Row 14 (1 Hz, 10 ms) is a short silence between two equal notes.
extern const std::array<TMelodyNote, 55> Melody;

// The service whose thread plays the melody, and where the host publishes its thread.
inline constexpr const char* kServiceName = "ToneSvcA";
inline constexpr const char* kDataFileName = "KvettoTone.dat";
inline constexpr const char* kNotStarted = "Service ToneSvcA is not started";

// The directory part of a path: everything up to and including the last separator
// (a backslash, a colon, or on Linux a slash); empty when there is none.
std::string ExtractFilePath(const std::string& path);

// The thread id of ToneSvcA from the data file in `directory` (ending in a separator):
// 0 when the file, the section or the key is missing or the value is not a number.
DWORD ReadServiceThread(const std::string& directory);

// The button's click: reads the data file in `directory` afresh and posts the 55 notes
// to ToneSvcA's thread, without waiting for them. Raises kv::Exception with kNotStarted,
// posting nothing, when the file names no thread. Failed posts are not reported.
void PlayMelody(const std::string& directory);

// The text of the error box: the message with a full stop added when its last character
// sorts after '.'.
std::string ErrorBoxText(const std::string& message);

// The application's title: the executable's file name up to its first dot.
std::string ApplicationTitle(const std::string& exePath);

}  // namespace toneclient
