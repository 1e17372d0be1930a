// Interlocked singly linked lists. The list's own guard word makes push, pop
// and flush atomic with respect to each other; no caller lock is involved and
// none is taken, so they may run at any IRQL.
#include <thread>

#include "ntddk.h"

namespace {

class Guard {
  public:
    explicit Guard(PSLIST_HEADER head) : head_(head) {
        while (__atomic_exchange_n(&head_->Guard, 1, __ATOMIC_ACQUIRE) != 0) {
            std::this_thread::yield();
        }
    }
    ~Guard() { __atomic_store_n(&head_->Guard, 0, __ATOMIC_RELEASE); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    PSLIST_HEADER head_;
};

}  // namespace

void InitializeSListHead(PSLIST_HEADER head) {
    head->First = nullptr;
    head->Guard = 0;
    head->Depth = 0;
    head->Reserved = 0;
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry) {
    Guard guard(head);
    PSLIST_ENTRY first = head->First;
    entry->Next = first;
    head->First = entry;
    ++head->Depth;
    return first;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head) {
    Guard guard(head);
    PSLIST_ENTRY first = head->First;
    if (first != nullptr) {
        head->First = first->Next;
        --head->Depth;
    }
    return first;
}

PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head) {
    Guard guard(head);
    PSLIST_ENTRY first = head->First;
    head->First = nullptr;
    head->Depth = 0;
    return first;
}

USHORT QueryDepthSList(PSLIST_HEADER head) {
    Guard guard(head);
    return head->Depth;
}
