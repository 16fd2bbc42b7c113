// partfiles: registry of the partial download files of this process (see partfiles.h).
#include "partfiles.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// A slot goes free -> writing -> ready; the owner takes it back ready -> free, a removal
// ready -> removing -> free. Whoever wins the exchange out of "ready" owns the path.
enum SlotState : int { kFree = 0, kWriting = 1, kReady = 2, kRemoving = 3 };

struct Slot {
    std::atomic<int> state{kFree};
    pid_t owner = 0;
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "slots are changed inside signal handlers");

Slot g_slots[kPartfilesSlots];

void remove_at_exit()
{
    partfiles_remove_all();
}

} // namespace

int partfiles_register(const std::string& path)
{
    if (path.empty() || path.size() >= PATH_MAX || path.find('\0') != std::string::npos)
        return -1;
    static std::once_flag hook;
    std::call_once(hook, [] { atexit(remove_at_exit); });
    for (int i = 0; i < kPartfilesSlots; ++i) {
        Slot& slot = g_slots[i];
        int expected = kFree;
        if (!slot.state.compare_exchange_strong(expected, kWriting))
            continue;
        memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.owner = getpid();
        slot.state.store(kReady);
        return i;
    }
    return -1;
}

void partfiles_release(int slot)
{
    if (slot < 0 || slot >= kPartfilesSlots)
        return;
    // A removal that got there first frees the slot itself.
    int expected = kReady;
    g_slots[slot].state.compare_exchange_strong(expected, kFree);
}

void partfiles_remove_all()
{
    const int saved_errno = errno;
    const pid_t self = getpid();
    for (Slot& slot : g_slots) {
        int expected = kReady;
        if (!slot.state.compare_exchange_strong(expected, kRemoving))
            continue;
        if (slot.owner == self)
            unlink(slot.path);
        slot.state.store(kFree);
    }
    errno = saved_errno;
}
