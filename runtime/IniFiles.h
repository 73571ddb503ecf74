// TIniFile: strings and integers in a profile (INI) file, through the system's profile
// operations. A file name without a directory names a file in the Windows directory.
#pragma once

#include <string>

#include "runtime/SysUtils.h"

namespace kv {

// A failed write: "Unable to write to %s" with the file name.
class EIniFileException : public Exception {
  public:
    using Exception::Exception;
};

class TIniFile {
  public:
    explicit TIniFile(std::string fileName) : fileName_(std::move(fileName)) {}

    const std::string& FileName() const { return fileName_; }

    std::string ReadString(const std::string& section, const std::string& ident,
                           const std::string& defaultValue) const;
    void WriteString(const std::string& section, const std::string& ident,
                     const std::string& value);
    // Decimal, or hexadecimal after 0x, 0X or $; anything else (or a number out of the
    // 32-bit range) gives the default.
    int ReadInteger(const std::string& section, const std::string& ident, int defaultValue) const;
    void WriteInteger(const std::string& section, const std::string& ident, int value);
    void DeleteKey(const std::string& section, const std::string& ident);
    void EraseSection(const std::string& section);

  private:
    void Write(const char* section, const char* ident, const char* value);
    std::string fileName_;
};

// Parses an integer as ReadInteger does; false when the text is not one.
bool TryStrToInt(const std::string& text, int& value);

}  // namespace kv
