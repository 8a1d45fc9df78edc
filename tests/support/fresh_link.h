// Puts the runtime's Loader link and run log back to their state before tool_begin, so tests
// that share one process (under Wine) start from the same place.
#pragma once

#include "platform/net.h"
#include "runtime/loader_link.h"
#include "runtime/run_log.h"
#include "runtime/tool.h"

inline void reset_loader_link()
{
    if (loader_sock >= 0) net_close(loader_sock);
    loader_sock = -1;
    loader_rx_count = 0;
    loader_major = loader_minor = 0;
    log_clear_locked();
    log_verbose = 0;
    tool_id = 0;
}
