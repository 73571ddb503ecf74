#include "runtime/Classes.h"

#include <algorithm>

namespace kv {

void TList::CheckIndex(int index, int limit) const {
    if (index < 0 || index > limit) {
        throw EListError(Format("List index out of bounds (%d)", index));
    }
}

void* TList::Get(int index) const {
    CheckIndex(index, Count() - 1);
    return items_[static_cast<size_t>(index)];
}

void TList::Put(int index, void* item) {
    CheckIndex(index, Count() - 1);
    items_[static_cast<size_t>(index)] = item;
}

int TList::Add(void* item) {
    items_.push_back(item);
    return Count() - 1;
}

void TList::Insert(int index, void* item) {
    CheckIndex(index, Count());
    items_.insert(items_.begin() + index, item);
}

void TList::Delete(int index) {
    CheckIndex(index, Count() - 1);
    items_.erase(items_.begin() + index);
}

int TList::Remove(void* item) {
    const int index = IndexOf(item);
    if (index >= 0) {
        Delete(index);
    }
    return index;
}

int TList::IndexOf(void* item) const {
    const auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void TStringList::CheckIndex(int index, int limit) const {
    if (index < 0 || index > limit) {
        throw EStringListError(Format("List index out of bounds (%d)", index));
    }
}

const std::string& TStringList::Get(int index) const {
    CheckIndex(index, Count() - 1);
    return items_[static_cast<size_t>(index)];
}

void TStringList::Put(int index, std::string value) {
    CheckIndex(index, Count() - 1);
    items_[static_cast<size_t>(index)] = std::move(value);
}

int TStringList::Add(std::string value) {
    items_.push_back(std::move(value));
    return Count() - 1;
}

void TStringList::Insert(int index, std::string value) {
    CheckIndex(index, Count());
    items_.insert(items_.begin() + index, std::move(value));
}

void TStringList::Delete(int index) {
    CheckIndex(index, Count() - 1);
    items_.erase(items_.begin() + index);
}

int TStringList::IndexOf(const std::string& value) const {
    for (size_t i = 0; i < items_.size(); ++i) {
        if (CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, items_[i].c_str(),
                           static_cast<int>(items_[i].size()), value.c_str(),
                           static_cast<int>(value.size())) == CSTR_EQUAL) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string TStringList::Text() const {
#if defined(_WIN32)
    constexpr const char* kLineBreak = "\r\n";
#else
    constexpr const char* kLineBreak = "\n";
#endif
    std::string text;
    for (const std::string& s : items_) {
        text += s;
        text += kLineBreak;
    }
    return text;
}

void TStringList::SetText(const std::string& text) {
    items_.clear();
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            items_.push_back(text.substr(start));
            break;
        }
        items_.push_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') {
            ++start;
        }
    }
}

}  // namespace kv
