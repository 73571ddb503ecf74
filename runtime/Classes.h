// Pointer lists and string lists.
#pragma once

#include <string>
#include <vector>

#include "runtime/Objects.h"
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

// ---- Components ---------------------------------------------------------------------------

// A bad or repeated component name.
class EComponentError : public Exception {
  public:
    using Exception::Exception;
};

class TComponent;

// A class reference for components: its name, its parent class and how to construct one
// with an owner. KV_COMPONENT_CLASS declares it in a class, KV_DEFINE_COMPONENT_CLASS
// defines it.
struct TComponentClass {
    const char* name;
    const TComponentClass* parent;
    TComponent* (*construct)(TComponent* owner);

    bool InheritsFrom(const TComponentClass& other) const;
};

#define KV_COMPONENT_CLASS()                                  \
  public:                                                     \
    static const ::kv::TComponentClass ClassInfo;             \
    const ::kv::TComponentClass& ClassType() const override { \
        return ClassInfo;                                     \
    }

#define KV_DEFINE_COMPONENT_CLASS(Class, Parent)                                   \
    const ::kv::TComponentClass Class::ClassInfo {                                 \
#Class, &Parent::ClassInfo,                                                \
            [](::kv::TComponent *                                                  \
               owner) { return static_cast<::kv::TComponent*>(new Class(owner)); } \
    }

enum TComponentStateFlag : unsigned {
    csLoading = 1u << 0,
    csDestroying = 1u << 1,
    csDesigning = 1u << 2,
};

// A component: owned by its owner, which destroys it; owns components of its own, in
// creation order; has a name that is an identifier (or empty) and unique among its
// owner's components without regard to case.
class TComponent : public TObject {
  public:
    static const TComponentClass ClassInfo;
    virtual const TComponentClass& ClassType() const { return ClassInfo; }

    explicit TComponent(TComponent* owner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return owner_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent* Components(int index) const;
    TComponent* FindComponent(const std::string& name) const;

    const std::string& Name() const { return name_; }
    virtual void SetName(const std::string& name);

    unsigned ComponentState() const { return state_; }
    bool IsDestroying() const { return (state_ & csDestroying) != 0; }
    bool IsDesigning() const { return (state_ & csDesigning) != 0; }
    void SetDesigning(bool designing);

    // Marks this component as being destroyed.
    virtual void Destroying();
    // Marks this component and, recursively, everything it owns as being destroyed.
    void DestroyingAll();
    // Destroys the owned components, the last-owned first.
    void DestroyComponents();

    void InsertComponent(TComponent* component);
    void RemoveComponent(TComponent* component);

  private:
    void ValidateRename(const std::string& name) const;

    TComponent* owner_ = nullptr;
    std::vector<TComponent*> components_;
    std::string name_;
    unsigned state_ = 0;
};

// True when `name` can name a component: a letter or underscore, then letters, digits
// and underscores.
bool IsValidIdent(const std::string& name);

}  // namespace kv
