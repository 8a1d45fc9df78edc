// An overlapped request's record with its own manual-reset event, freed with the test.
#pragma once

#include "platform/device_file.h"
#include "platform/event.h"

struct overlapped_io {
    platform_event* event = event_create(1, 0);
    device_overlapped* ov = device_overlapped_create(event);
    ~overlapped_io()
    {
        device_overlapped_free(ov);
        event_close(event);
    }
};
