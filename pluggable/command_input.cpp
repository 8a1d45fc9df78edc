// The reader thread fills a ring from standard input and stops at its end; the main loop cuts
// the ring's bytes into lines. A read that gives 0 bytes or fails is the end: on a pipe whose
// writer has gone some systems report a failure, others a read of 0 bytes, again and again.
#include "command_input.h"

#include "platform/console.h"
#include "platform/thread.h"
#include "runtime/run_log.h"
#include "serialcore/rings.h"

#include <atomic>
#include <cstring>

static unsigned char input_bytes[COMMAND_INPUT_RING];
static byte_ring input_ring;
static std::atomic<int> input_ended{0};

static char pending[COMMAND_LINE_MAX + 1];
static int pending_len = 0;
static int pending_bad = 0;

static void command_reader_thread(void*)
{
    console_input* input = console_stdin();
    for (;;) {
        unsigned char* span;
        int room = ring_writable(&input_ring, &span);
        if (room < 1) {
            // Full: the main loop takes lines out of it.
            event_wait(input_ring.space_event, 250);
            continue;
        }
        unsigned count = 0;
        unsigned want = (unsigned)(room < COMMAND_READ_MAX ? room : COMMAND_READ_MAX);
        if (!console_read(input, span, want, &count) || count == 0) {
            log_echo("end of standard input\n");
            input_ended = 1;
            event_set(input_ring.data_event);
            return;
        }
        ring_commit(&input_ring, (int)count);
    }
}

int command_input_start(void)
{
    ring_setup(&input_ring, input_bytes, COMMAND_INPUT_RING);
    input_ring.data_event = event_create(0, 0);
    input_ring.space_event = event_create(0, 0);
    if (!input_ring.data_event || !input_ring.space_event) return 0;
    platform_thread* t = thread_start(command_reader_thread, nullptr);
    if (!t) return 0;
    thread_detach(t);
    return 1;
}

platform_event* command_input_event(void) { return input_ring.data_event; }

// The line taken so far, handed over and forgotten.
static int finish_line(char* line)
{
    int bad = pending_bad;
    int len = pending_len;
    if (len > 0 && pending[len - 1] == '\r') --len;
    std::memcpy(line, pending, (size_t)len);
    line[len] = 0;
    pending_len = 0;
    pending_bad = 0;
    return bad ? COMMAND_BAD : COMMAND_LINE;
}

int command_input_next(char* line)
{
    // The flag first: bytes committed before the end are then surely seen below.
    int ended = input_ended;
    for (;;) {
        unsigned char* span;
        int waiting = ring_readable(&input_ring, &span);
        if (waiting < 1) break;
        for (int i = 0; i < waiting; ++i) {
            unsigned char c = span[i];
            if (c == '\n') {
                ring_consume(&input_ring, i + 1);
                return finish_line(line);
            }
            if (c == 0) pending_bad = 1;
            if (pending_len < COMMAND_LINE_MAX) pending[pending_len++] = (char)c;
            else pending_bad = 1;
        }
        ring_consume(&input_ring, waiting);
    }
    if (!ended) return COMMAND_NONE;
    // A last line without its line end still counts.
    if (pending_len > 0 || pending_bad) return finish_line(line);
    return COMMAND_END;
}
