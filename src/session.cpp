// session: construction, destruction and the named data slots.
#include "session.h"

#include <cstdlib>
#include <cstring>

namespace {

// Empties a slot. The id copy belongs to the slot alone; the data is the caller's.
void clear_slot(cdata_t& slot)
{
    slot.data = nullptr;
    std::free(slot.id);
    slot.id = nullptr;
    slot.used = 0;
}

bool slot_holds(const cdata_t& slot, const char* id)
{
    return slot.used && slot.id && std::strcmp(slot.id, id) == 0;
}

} // namespace

session_t::session_t() : tsd(nullptr) {}

// Members go in reverse order of declaration: the third-party descriptions, the download list, the
// product model's lists, the provider vector, the prerequisite record, the sequence list and last the
// environment map. The slot ids are the session's own copies and go with it; the slot data does not.
session_t::~session_t()
{
    for (cdata_t& slot : cdata)
        clear_slot(slot);
}

seq_item_t* session_current_sequence(session_t* session)
{
    if (!session || session->current_sequence < 0 ||
        static_cast<size_t>(session->current_sequence) >= session->sequences.items.size())
        return nullptr;
    return &session->sequences.items[static_cast<size_t>(session->current_sequence)];
}

int session_init_cdata(session_t* session)
{
    print_log("session_init_cdata: started");
    if (!session) {
        log_null_arg("session_init_data: session is null");
        return -1;
    }
    for (cdata_t& slot : session->cdata)
        clear_slot(slot);
    print_log("session_init_cdata: finished with %d slots", SESSION_CDATA_SLOTS);
    return 0;
}

int session_add_cdata(session_t* session, void* data, char* id)
{
    if (!session) {
        log_null_arg("session_add_data: session is null");
        return -1;
    }
    if (!id) {
        log_null_arg("session_add_cdata: cdata id is NULL");
        return -1;
    }
    print_log("session_add_cdata: add cdata %s", id);
    for (int i = 0; i < SESSION_CDATA_SLOTS; ++i) {
        cdata_t& slot = session->cdata[i];
        if (slot.used && !slot_holds(slot, id))
            continue;
        char* copy = strdup(id);
        if (!copy) {
            error("session_add_cdata: out of memory");
            return -1;
        }
        std::free(slot.id);
        slot.id = copy;
        slot.data = data;
        slot.used = 1;
        print_log("session_add_cdata: cdata is added into slot %d", i);
        return 0;
    }
    error("session_add_cdata: cdata storage is full");
    return -1;
}

void* session_get_cdata(session_t* session, char* id)
{
    if (!session) {
        log_null_arg("session_get_data: session is null");
        return nullptr;
    }
    if (!id) {
        log_null_arg("session_get_cdata: cdata id is NULL");
        return nullptr;
    }
    print_log("session_get_cdata: get cdata %s", id);
    for (cdata_t& slot : session->cdata) {
        if (slot_holds(slot, id)) {
            print_log("session_get_cdata: cdata %s is found", id);
            return slot.data;
        }
    }
    // Callers ask before they make a slot's data: a missing one is nothing wrong.
    print_log("session_get_cdata: cdata is not found");
    return nullptr;
}

int session_delete_cdata(session_t* session, char* id)
{
    if (!session) {
        log_null_arg("session_delete_data: session is null");
        return -1;
    }
    if (!id) {
        log_null_arg("session_delete_cdata: cdata id is NULL");
        return -1;
    }
    print_log("session_delete_cdata: delete cdata %s", id);
    bool freed = false;
    for (cdata_t& slot : session->cdata) {
        if (slot_holds(slot, id)) {
            print_log("session_delete_cdata: cdata %s is found", id);
            clear_slot(slot);
            freed = true;
        }
    }
    if (!freed) {
        error("session_delete_cdata: cdata is not found");
        return -1;
    }
    return 0;
}
