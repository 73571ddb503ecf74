/*
 * Implements the pointer list, the string list and the tree of components that own one another.
 * Access to a list by index passes a range check before the vector is touched. In the tree, a
 * component's owner_ and its place in the owner's components_ are two sides of one link, and
 * InsertComponent and RemoveComponent change them together. Destruction works through the same
 * link, so a child is detached either by its owner or by its own destructor.
 */
#include "runtime/Classes.h"

#include <algorithm>

namespace kv {

// The limit is inclusive. With three items, Get passes 2 and accepts 0 to 2, while Insert passes 3
// so that an item can go at the end. On an empty list Get passes -1, and every index raises.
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

// An absent item is no error: the list stays as it is and -1 comes back.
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

// Same range rule as in TList, but the exception is a separate type: a handler for EListError does
// not catch it.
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

// Compares by the user's locale, with the lengths given explicitly, and stops at the first match.
// A comparison that fails yields 0, which counts as different.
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

// An empty list gives an empty text, whereas a list holding one empty string gives a single line
// break. SetText turns each back into the same list.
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
        // Traced on "a\r\n\nb": the CR ends "a" and the LF after it is skipped, the next LF ends
        // an empty string, and "b" is taken as the rest. The result is three strings.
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

// ---- Components ---------------------------------------------------------------------------

const TComponentClass TComponent::ClassInfo{
    "TComponent", nullptr, [](TComponent* owner) { return new TComponent(owner); }};

// Walks up the parent chain and compares addresses, not names, so each class needs its one
// ClassInfo object. A class counts as inheriting from itself.
bool TComponentClass::InheritsFrom(const TComponentClass& other) const {
    for (const TComponentClass* c = this; c != nullptr; c = c->parent) {
        if (c == &other) {
            return true;
        }
    }
    return false;
}

// Tests ASCII ranges, independent of locale: "_1a" passes, "1a" and the empty string do not.
bool IsValidIdent(const std::string& name) {
    const auto alpha = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (name.empty() || !alpha(name[0])) {
        return false;
    }
    for (char c : name) {
        if (!alpha(c) && !(c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

// The name is still empty at this point, so InsertComponent has no duplicate to look for.
TComponent::TComponent(TComponent* owner) {
    if (owner != nullptr) {
        owner->InsertComponent(this);
    }
}

// Owned components go first, while this one is still linked to its owner. If the owner is the one
// deleting, DestroyComponents has already cleared owner_ and the last step is skipped.
TComponent::~TComponent() {
    Destroying();
    DestroyComponents();
    if (owner_ != nullptr) {
        owner_->RemoveComponent(this);
    }
}

TComponent* TComponent::Components(int index) const {
    if (index < 0 || index >= ComponentCount()) {
        throw EListError(Format("List index out of bounds (%d)", index));
    }
    return components_[static_cast<size_t>(index)];
}

TComponent* TComponent::FindComponent(const std::string& name) const {
    // Unnamed components all have an empty name, so without this test an empty search would find
    // one of them.
    if (name.empty()) {
        return nullptr;
    }
    for (TComponent* c : components_) {
        if (CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, c->name_.c_str(), -1, name.c_str(),
                           -1) == CSTR_EQUAL) {
            return c;
        }
    }
    return nullptr;
}

void TComponent::ValidateRename(const std::string& name) const {
    if (!name.empty() && !IsValidIdent(name)) {
        throw EComponentError(Format("'%s' is not a valid component name", name.c_str()));
    }
    if (owner_ != nullptr && !name.empty()) {
        const TComponent* other = owner_->FindComponent(name);
        // The search ignores case, so renaming "Edit" to "edit" finds the component itself; that
        // must not count as a duplicate.
        if (other != nullptr && other != this) {
            throw EComponentError(Format("A component named %s already exists", name.c_str()));
        }
    }
}

void TComponent::SetName(const std::string& name) {
    if (name == name_) {
        return;
    }
    ValidateRename(name);
    name_ = name;
}

void TComponent::SetDesigning(bool designing) {
    state_ = designing ? (state_ | csDesigning) : (state_ & ~static_cast<unsigned>(csDesigning));
}

void TComponent::Destroying() {
    state_ |= csDestroying;
}

void TComponent::DestroyingAll() {
    // Only sets flags; nothing is deleted. The call is virtual, so an override in a derived class
    // runs for each component in the tree.
    Destroying();
    for (TComponent* c : components_) {
        c->DestroyingAll();
    }
}

void TComponent::DestroyComponents() {
    // The end of the list is read afresh on each pass, so a destructor that adds or removes
    // components does not upset the loop. Detaching before the delete keeps the child's destructor
    // from going back to this list.
    while (!components_.empty()) {
        TComponent* last = components_.back();
        RemoveComponent(last);
        delete last;
    }
}

void TComponent::InsertComponent(TComponent* component) {
    // Detaching comes before the name check; otherwise a component inserted again under the same
    // owner would be found as its own duplicate.
    if (component->owner_ != nullptr) {
        component->owner_->RemoveComponent(component);
    }
    if (!component->name_.empty()) {
        const TComponent* other = FindComponent(component->name_);
        if (other != nullptr) {
            throw EComponentError(
                Format("A component named %s already exists", component->name_.c_str()));
        }
    }
    components_.push_back(component);
    component->owner_ = this;
}

// Does not delete: whoever removes a component takes over its lifetime. One that is not in the
// list keeps its owner.
void TComponent::RemoveComponent(TComponent* component) {
    const auto it = std::find(components_.begin(), components_.end(), component);
    if (it != components_.end()) {
        components_.erase(it);
        component->owner_ = nullptr;
    }
}

}  // namespace kv
