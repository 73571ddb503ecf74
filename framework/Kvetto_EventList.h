// Kvetto_EventList: ordered lists of additional notify handlers for a service module's
// events. Each entry is a separately allocated record that the list owns.
#pragma once

#include "runtime/Classes.h"
#include "runtime/System.h"

namespace kv {

class TKvEventList : public TObject {
  public:
    TKvEventList();
    ~TKvEventList() override;
    TKvEventList(const TKvEventList&) = delete;
    TKvEventList& operator=(const TKvEventList&) = delete;

    int Count() const { return entries_->Count(); }
    // Copies the handler at `index`; raises "List index out of bounds (%d)" outside the list.
    void GetItem(int index, TNotifyEvent& method) const;
    // Calls the handler at `index` with `sender`; what it raises passes to the caller.
    void CallItem(int index, TObject* sender) const;
    // Releases every record, first to last, and empties the list.
    void Clear();

    // Appends a handler; handlers are called in the order added.
    void Add(TNotifyEvent handler);
    // Removes the first entry equal to `handler` (same code and object); false if none.
    bool Remove(TNotifyEvent handler);

  private:
    TList* entries_;
};

// Runs a list the framework's way: Count taken once, every handler in order with `sender`,
// each in a guard that swallows whatever it raises.
void CallHandlers(const TKvEventList& list, TObject* sender);

extern const UnitInfo Kvetto_EventList_Unit;

}  // namespace kv
