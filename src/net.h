// net: the network classes offered to plug-ins; the download queue and its file records are in
// downloadmanager.h, the transfer layer in webchannel.h.
#pragma once

#include "downloadmanager.h"
