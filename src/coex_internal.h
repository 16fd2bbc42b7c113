// coex_internal: what the coexistence modules share and nothing else includes.
#pragma once

#include "contents.h"
#include "session.h"

// Calls `visit(provider, item)` for every item of every provider of the session, providers in session order,
// items in list order; stops early when `visit` returns false. Null entries are passed over.
template <typename Visit>
void coex_for_each_item(session_t* session, Visit visit)
{
    for (size_t p = 0; p < session->providers.size(); ++p) {
        ContentsProvider* provider = session->providers[p];
        if (!provider)
            continue;
        for (size_t i = 0; i < provider->contents()->size(); ++i) {
            ContentsItem* item = (*provider->contents())[i];
            if (item && !visit(provider, item))
                return;
        }
    }
}
