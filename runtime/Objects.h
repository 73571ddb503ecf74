// The base object, method pointers and dispatch of message records by number.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "win32/win32.h"

namespace kv {

class TObject;

// A method pointer: a code pointer and the object it is bound to. Assigned when the code
// pointer is not null. Bind<&Class::Method>(object) makes one.
template <typename Signature>
struct TMethod;

template <typename R, typename... Args>
struct TMethod<R(Args...)> {
    using Code = R (*)(void* data, Args... args);
    Code code = nullptr;
    void* data = nullptr;

    bool Assigned() const { return code != nullptr; }
    void Clear() {
        code = nullptr;
        data = nullptr;
    }
    R operator()(Args... args) const { return code(data, std::forward<Args>(args)...); }
    friend bool operator==(const TMethod& a, const TMethod& b) {
        return a.code == b.code && a.data == b.data;
    }
};

namespace detail {
template <auto Member>
struct MethodBinder;

template <typename C, typename R, typename... Args, R (C::*Member)(Args...)>
struct MethodBinder<Member> {
    static TMethod<R(Args...)> Bind(C* object) {
        return {[](void* data, Args... args) -> R {
                    return (static_cast<C*>(data)->*Member)(std::forward<Args>(args)...);
                },
                object};
    }
};
}  // namespace detail

template <auto Member, typename C>
auto Bind(C* object) {
    return detail::MethodBinder<Member>::Bind(object);
}

using TNotifyEvent = TMethod<void(TObject* sender)>;
using TThreadMethod = TMethod<void()>;

// A window message as a handler receives it.
struct TMessage {
    UINT Msg = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    LRESULT Result = 0;
};

// The handlers a class binds to message numbers, and the table of its nearest ancestor
// that has one.
struct MessageEntry {
    uint16_t id;
    void (*handler)(TObject* self, TMessage& message);
};

struct MessageTable {
    const MessageTable* parent;
    std::vector<MessageEntry> entries;
};

// An entry for a handler method of class C: MessageHandler<&C::Method>(number).
template <auto Member>
MessageEntry MessageHandler(uint16_t id);

class TObject {
  public:
    virtual ~TObject() = default;

    // Calls the handler bound to the low 16 bits of the message number in this class or
    // its nearest ancestor; numbers 0 and from 0xC000 up, and numbers nobody binds, go to
    // DefaultHandler.
    virtual void Dispatch(TMessage& message);
    virtual void DefaultHandler(TMessage& message) { (void)message; }

  protected:
    // Classes with handlers override this to give their table.
    virtual const MessageTable* GetMessageTable() const { return nullptr; }
};

template <typename C, void (C::*Member)(TMessage&)>
void CallMessageHandler(TObject* self, TMessage& message) {
    (static_cast<C*>(self)->*Member)(message);
}

namespace detail {
template <auto Member>
struct HandlerOf;
template <typename C, void (C::*Member)(TMessage&)>
struct HandlerOf<Member> {
    static constexpr auto function = &CallMessageHandler<C, Member>;
};
}  // namespace detail

template <auto Member>
MessageEntry MessageHandler(uint16_t id) {
    return {id, detail::HandlerOf<Member>::function};
}

}  // namespace kv
