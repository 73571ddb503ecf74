/*
 * Holds the melody and the steps of a click: find the service's thread id in the data file, then
 * post one message a note to that thread. The path and text helpers give the front ends the
 * directory, the window title and the error wording. Nothing is kept between calls.
 */
#include "toneclient/fmClient.h"

#include "runtime/IniFiles.h"
#include "runtime/SysUtils.h"

namespace toneclient {

// Rows 13 and 14 last 240 + 10 = 250 ms together, so the silence is taken from the note before it
// and the beat is kept.
const std::array<TMelodyNote, 55> Melody = {{
    {262, 250},  {294, 250}, {311, 250}, {349, 250},  {392, 500}, {349, 250},  {311, 250},
    {294, 500},  {262, 250}, {294, 250}, {392, 500},  {440, 250}, {466, 240},  {1, 10},
    {466, 250},  {440, 250}, {392, 500}, {349, 1000}, {392, 500}, {415, 250},  {466, 250},
    {494, 250},  {523, 500}, {494, 250}, {466, 250},  {418, 500}, {392, 250},  {349, 250},
    {311, 1000}, {349, 250}, {392, 500}, {440, 250},  {494, 250}, {523, 500},  {587, 500},
    {523, 1000}, {494, 250}, {440, 250}, {392, 500},  {349, 500}, {311, 250},  {294, 250},
    {262, 1000}, {294, 250}, {349, 250}, {392, 1000}, {440, 250}, {466, 500},  {415, 500},
    {392, 1000}, {440, 250}, {494, 250}, {587, 1000}, {440, 250}, {524, 1000},
}};

std::string ExtractFilePath(const std::string& path) {
#if defined(_WIN32)
    const size_t at = path.find_last_of("\\:");
#else
    const size_t at = path.find_last_of("\\:/");
#endif
    // The separator stays, so a file name can be appended directly.
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

DWORD ReadServiceThread(const std::string& directory) {
    const kv::TIniFile data(directory + kDataFileName);
    // The id is stored as the signed text of its 32 bits.
    return static_cast<DWORD>(data.ReadInteger(kServiceName, "ThreadId", 0));
}

void PlayMelody(const std::string& directory) {
    const DWORD thread = ReadServiceThread(directory);
    // Zero is also what a service publishes when it stops, so a stopped service and a missing
    // entry end alike.
    if (thread == 0) {
        throw kv::Exception(kNotStarted);
    }
    for (const TMelodyNote& note : Melody) {
        PostThreadMessageA(thread, WM_PLAYNOTE, static_cast<WPARAM>(note.Frequency),
                           static_cast<LPARAM>(note.Duration));
    }
}

std::string ErrorBoxText(const std::string& message) {
    // The cast makes bytes from 128 up sort after '.' where char is signed. "started" gains a full
    // stop; "started." and "started!" stay as they are.
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') {
        return message + ".";
    }
    return message;
}

std::string ApplicationTitle(const std::string& exePath) {
    const size_t slash = exePath.find_last_of("\\/:");
    std::string name = slash == std::string::npos ? exePath : exePath.substr(slash + 1);
    const size_t dot = name.find('.');
    if (dot != std::string::npos) {
        name.erase(dot);
    }
    return name;
}

}  // namespace toneclient
