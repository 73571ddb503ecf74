/*
 * Keeps each handler in its own heap record and stores the record's pointer in a list: Add
 * allocates, Remove and Clear free, and CallHandlers reaches the handlers by index through
 * CallItem.
 */
#include "framework/Kvetto_EventList.h"

namespace kv {

namespace {

struct HandlerRecord {
    TNotifyEvent method;
};

HandlerRecord* RecordAt(const TList& list, int index) {
    return static_cast<HandlerRecord*>(list.Get(index));
}

}  // namespace

TKvEventList::TKvEventList() : entries_(new TList) {}

TKvEventList::~TKvEventList() {
    // Must precede the delete below, because the records can be reached only through entries_.
    Clear();
    delete entries_;
}

void TKvEventList::GetItem(int index, TNotifyEvent& method) const {
    method = RecordAt(*entries_, index)->method;
}

void TKvEventList::CallItem(int index, TObject* sender) const {
    TNotifyEvent method;
    // Calling a local copy lets a handler remove its own entry, freeing the record, while it runs.
    GetItem(index, method);
    method(sender);
}

void TKvEventList::Clear() {
    for (int i = 0; i < entries_->Count(); ++i) {
        delete RecordAt(*entries_, i);
    }
    entries_->Clear();
}

void TKvEventList::Add(TNotifyEvent handler) {
    entries_->Add(new HandlerRecord{handler});
}

bool TKvEventList::Remove(TNotifyEvent handler) {
    for (int i = 0; i < entries_->Count(); ++i) {
        HandlerRecord* record = RecordAt(*entries_, i);
        if (record->method == handler) {
            // The entry goes before its record, so the list holds no freed pointer.
            entries_->Delete(i);
            delete record;
            return true;
        }
    }
    return false;
}

void CallHandlers(const TKvEventList& list, TObject* sender) {
    // With 3 entries, one appended by a handler gets index 3 and waits for the next run.
    const int count = list.Count();
    for (int i = 0; i < count; ++i) {
        try {
            list.CallItem(i, sender);
        } catch (...) {
            // One failing handler stops neither the others nor the action.
        }
    }
}

// The two nulls mean no start-up or finalisation routine.
const UnitInfo Kvetto_EventList_Unit{"Kvetto_EventList", nullptr, nullptr};

}  // namespace kv
