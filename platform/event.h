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
    WAIT_RESULT_ABANDONED = -3,  // WAIT_ABANDONED_0 + i (the system may say so; events are never abandoned)
    WAIT_RESULT_FAILED = -4,     // WAIT_FAILED
};
enum { WAIT_FOREVER = -1, WAIT_MAX_EVENTS = 8 };

// Wake masks of the combined wait (the QS_ values of MsgWaitForMultipleObjects).
enum {
    WAKE_POSTED_MESSAGES = 0x0008,  // QS_POSTMESSAGE
    WAKE_SENT_MESSAGES = 0x0040,    // QS_SENDMESSAGE: what the main loops wait with
    WAKE_ALL_INPUT = 0x04FF,        // QS_ALLINPUT
};

// The wait functions return the index (0 ... count - 1) of the event that ended the wait, the
// lowest one when several are set, or one of the WAIT_RESULT_ codes. An auto-reset event that
// ends a wait is reset by it, for that one waiter only. timeout_ms is WAIT_FOREVER (INFINITE)
// or a number of milliseconds. When raw is not null it receives the system's own result value
// as a signed number (index, WAIT_OBJECT_0 + count for a message, 258 for WAIT_TIMEOUT,
// WAIT_ABANDONED_0 + i, -1 for WAIT_FAILED), for the loops' log lines.

// WaitForSingleObject(e, timeout_ms): 0 when set.
int event_wait(platform_event* e, int timeout_ms);
// WaitForMultipleObjects(count, events, FALSE, timeout_ms); count 1 ... WAIT_MAX_EVENTS.
int wait_any(platform_event* const* events, int count, int timeout_ms, int* raw);
// MsgWaitForMultipleObjects(count, events, FALSE, timeout_ms, wake_mask); count 0 ...
// WAIT_MAX_EVENTS. WAIT_RESULT_MESSAGE when a message of the mask waits for this thread (a
// sent one, or a device-change notification, which is delivered as a sent message).
int wait_any_or_message(platform_event* const* events, int count, int timeout_ms,
                        unsigned wake_mask, int* raw);
