// platform/event.h - events, the combined wait, and threads (kernel32, user32).
// The signatures here are agreed between the device channels (whose pending reads and writes
// complete by setting an event) and the main loops (which wait on them).
#pragma once

struct platform_event;  // opaque; an event object

// CreateEventA(NULL, manual_reset, initially_set, NULL); null on failure.
platform_event* event_create(int manual_reset, int initially_set);
// SetEvent / ResetEvent. 1 on success.
int event_set(platform_event* e);
int event_reset(platform_event* e);
// CloseHandle.
void event_close(platform_event* e);

// Results of wait_any, as MsgWaitForMultipleObjects / WaitForMultipleObjects distinguish them.
enum {
    WAIT_RESULT_TIMEOUT = -1,    // WAIT_TIMEOUT
    WAIT_RESULT_MESSAGE = -2,    // WAIT_OBJECT_0 + count: a message arrived (sent or posted)
    WAIT_RESULT_ABANDONED = -3,  // WAIT_ABANDONED_0 + i
    WAIT_RESULT_FAILED = -4,     // WAIT_FAILED
};
enum { WAIT_FOREVER = -1, WAIT_MAX_EVENTS = 8 };
