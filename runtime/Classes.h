// Pointer lists and string lists.
#pragma once

#include <string>
#include <vector>

#include "runtime/SysUtils.h"

namespace kv {

// An index outside a list; the message is "List index out of bounds (%d)".
class EListError : public Exception {
  public:
    using Exception::Exception;
};

class EStringListError : public Exception {
  public:
    using Exception::Exception;
};

// An ordered list of untyped pointers. It never owns what the pointers point to.
class TList {
  public:
    int Count() const { return static_cast<int>(items_.size()); }
    void* Get(int index) const;
    void Put(int index, void* item);
    int Add(void* item);
    void Insert(int index, void* item);
    void Delete(int index);
    // Removes the first occurrence; gives its former index, or -1.
    int Remove(void* item);
    int IndexOf(void* item) const;
    void Clear() { items_.clear(); }

  private:
    void CheckIndex(int index, int limit) const;
    std::vector<void*> items_;
};

// An ordered list of 8-bit strings. Duplicates are kept; IndexOf ignores letter case.
class TStringList {
  public:
    int Count() const { return static_cast<int>(items_.size()); }
    const std::string& Get(int index) const;
    void Put(int index, std::string value);
    const std::string& operator[](int index) const { return Get(index); }
    int Add(std::string value);
    void Insert(int index, std::string value);
    void Delete(int index);
    void Clear() { items_.clear(); }
    int IndexOf(const std::string& value) const;
    void Assign(const TStringList& other) { items_ = other.items_; }
    // Every string followed by a line break.
    std::string Text() const;
    // Splits at CR LF, LF or CR; a final line break adds no empty string.
    void SetText(const std::string& text);

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

  private:
    void CheckIndex(int index, int limit) const;
    std::vector<std::string> items_;
};

}  // namespace kv
