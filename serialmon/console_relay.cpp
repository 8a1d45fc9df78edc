// The console threads. A slow reader of stdout or a blocking read of stdin stalls only its
// own thread; the rings keep the port I/O of the main loop going.
#include "console_relay.h"

#include "serialcore/rings.h"

#include "platform/clock.h"
#include "platform/console.h"
#include "runtime/run_log.h"

#include <cstdio>

void stdout_writer_thread(void*)
{
    int errors = 0;
    for (;;) {
        unsigned char* span;
        int waiting = rx_ring_readable(&span);
        if (waiting < 1) {
            event_wait(rx_ring.data_event, CONSOLE_IDLE_WAIT_MS);
            continue;
        }
        size_t want = (size_t)(waiting < STDOUT_PIECE_MAX ? waiting : STDOUT_PIECE_MAX);
        size_t written = std::fwrite(span, 1, want, stdout);
        rx_ring_consume((int)written);
        std::fflush(stdout);
        if (written == want) {
            errors = 0;
            continue;
        }
        log_echo("stdout error\n");
        if (++errors > CONSOLE_ERROR_LIMIT) {
            log_echo("too many stdout errors, quitting\n");
            exit_process_now(1);
        }
    }
}

void stdin_reader_thread(void*)
{
    console_input* input = console_stdin();
    int errors = 0;
    for (;;) {
        unsigned char* span;
        int room = tx_ring_writable(&span);
        log_echo("loop stdin, ready=%ld\n", (long)room);
        if (room < 1) {
            // Full: sleep until the main loop has written some of it to the port.
            event_wait(tx_ring.space_event, CONSOLE_IDLE_WAIT_MS);
            continue;
        }
        unsigned count = 0;
        unsigned want = (unsigned)(room < STDIN_PIECE_MAX ? room : STDIN_PIECE_MAX);
        if (console_read(input, span, want, &count)) {
            log_echo("read stdin immed, %ld bytes\n", (long)count);
            if (count > 0) {
                errors = 0;
                tx_ring_commit((int)count);
            } else {
                // The end of a file reads as 0 bytes at once, again and again: no spin on it.
                log_echo("stdin read zero bytes\n");
                platform_sleep_ms(STDIN_END_PAUSE_MS);
            }
            continue;
        }
        log_echo("stdin error\n");
        if (++errors > CONSOLE_ERROR_LIMIT) {
            log_echo("too many stdin errors, quitting\n");
            exit_process_now(1);
        }
    }
}
