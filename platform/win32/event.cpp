/*
 * Wraps Windows event handles and turns the outcomes of three kinds of wait into one set of codes.
 * A platform_event pointer is the HANDLE itself, not memory to dereference. Each wait converts its
 * timeout with timeout_of and passes the system's answer to result_of; the waits on several events
 * first copy their handles with fill_handles.
 */
#include "../event.h"

#include <windows.h>

static HANDLE handle_of(platform_event* e) { return (HANDLE)e; }

platform_event* event_create(int manual_reset, int initially_set)
{
    return (platform_event*)CreateEventA(NULL, manual_reset ? TRUE : FALSE, initially_set ? TRUE : FALSE, NULL);
}

int event_set(platform_event* e) { return SetEvent(handle_of(e)) ? 1 : 0; }
int event_reset(platform_event* e) { return ResetEvent(handle_of(e)) ? 1 : 0; }

void event_close(platform_event* e)
{
    if (e) CloseHandle(handle_of(e));
}

static DWORD timeout_of(int timeout_ms) { return timeout_ms == WAIT_FOREVER ? INFINITE : (DWORD)timeout_ms; }

// Sorts the system's result into the agreed codes; count is the number of handles waited on.
static int result_of(DWORD r, int count, int message_wait, int* raw)
{
    if (raw) *raw = (int)r;
    if (r < WAIT_OBJECT_0 + (DWORD)count) return (int)(r - WAIT_OBJECT_0);
    // The message result sits one past the last handle: with 3 handles, 0 to 2 are events and 3 is
    // a message. In a wait without messages, 3 falls through to failure.
    if (message_wait && r == WAIT_OBJECT_0 + (DWORD)count) return WAIT_RESULT_MESSAGE;
    if (r == WAIT_TIMEOUT) return WAIT_RESULT_TIMEOUT;
    if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + (DWORD)count) return WAIT_RESULT_ABANDONED;
    return WAIT_RESULT_FAILED;
}

int event_wait(platform_event* e, int timeout_ms)
{
    return result_of(WaitForSingleObject(handle_of(e), timeout_of(timeout_ms)), 1, 0, NULL);
}

static int fill_handles(platform_event* const* events, int count, int min_count, HANDLE* out)
{
    // The upper bound protects the callers' fixed arrays of WAIT_MAX_EVENTS handles.
    if (count < min_count || count > WAIT_MAX_EVENTS) return 0;
    for (int i = 0; i < count; ++i) out[i] = handle_of(events[i]);
    return 1;
}

int wait_any(platform_event* const* events, int count, int timeout_ms, int* raw)
{
    HANDLE handles[WAIT_MAX_EVENTS];
    if (!fill_handles(events, count, 1, handles)) {
        // No system call was made, so raw gets the value a failed one would have given.
        if (raw) *raw = (int)WAIT_FAILED;
        return WAIT_RESULT_FAILED;
    }
    DWORD r = WaitForMultipleObjects((DWORD)count, handles, FALSE, timeout_of(timeout_ms));
    return result_of(r, count, 0, raw);
}

int wait_any_or_message(platform_event* const* events, int count, int timeout_ms,
                        unsigned wake_mask, int* raw)
{
    HANDLE handles[WAIT_MAX_EVENTS];
    // Zero events are allowed here, since a message alone can end this wait.
    if (!fill_handles(events, count, 0, handles)) {
        if (raw) *raw = (int)WAIT_FAILED;
        return WAIT_RESULT_FAILED;
    }
    DWORD r = MsgWaitForMultipleObjects((DWORD)count, count ? handles : NULL, FALSE,
                                        timeout_of(timeout_ms), wake_mask);
    return result_of(r, count, 1, raw);
}
