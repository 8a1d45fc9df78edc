// serialmon/console_relay.h - the two console threads: stdout_writer_thread drains rx_ring to
// stdout, stdin_reader_thread fills tx_ring from stdin. Neither returns; each ends the process
// with exit code 1 after more than 25 failures in a row.
#pragma once

enum {
    STDOUT_PIECE_MAX = 65536,
    STDIN_PIECE_MAX = 100,
    CONSOLE_ERROR_LIMIT = 25,
    CONSOLE_IDLE_WAIT_MS = 250,  // longest sleep on an empty rx_ring or a full tx_ring
    STDIN_END_PAUSE_MS = 50,     // after a read of 0 bytes (end of a file or of console input)
};

void stdout_writer_thread(void* unused);
void stdin_reader_thread(void* unused);
