// sim/loader/board_presence.h - which boards in their bootloader the Loader sees.
// The status block reads these counts and nothing else about boards. Options and the control
// channel set them; the board watcher (board_watch.h) reports arrivals, departures and
// programming here.
#pragma once

struct board_counts {
    int online;              // boards in their bootloader attached now
    unsigned online_count;   // times a board came online
    unsigned offline_count;  // times a board went away
    int programming;         // non-zero while a board is being programmed: the state is busy
};

board_counts boards_read(void);
void boards_set_online(int online);
void boards_set_online_count(unsigned n);
void boards_set_offline_count(unsigned n);

// One board came online (online and online_count rise) or went away (online falls, never
// below zero; offline_count rises).
void boards_came_online(void);
void boards_went_offline(void);
void boards_set_programming(int programming);
