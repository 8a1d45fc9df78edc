/*
 * Keeps one set of board counts behind a single mutex. Setters overwrite individual fields,
 * arrivals and departures adjust the current number together with its running total, and readers
 * receive a copy taken under the same lock, so they never see half of such an update.
 */
#include "board_presence.h"

#include <mutex>

static std::mutex boards_mutex;
static board_counts boards = {0, 0, 0, 0};

board_counts boards_read(void)
{
    std::lock_guard<std::mutex> hold(boards_mutex);
    return boards;
}

void boards_set_online(int online)
{
    std::lock_guard<std::mutex> hold(boards_mutex);
    boards.online = online;
}

void boards_set_online_count(unsigned n)
{
    std::lock_guard<std::mutex> hold(boards_mutex);
    boards.online_count = n;
}

void boards_set_offline_count(unsigned n)
{
    std::lock_guard<std::mutex> hold(boards_mutex);
    boards.offline_count = n;
}

void boards_came_online(void)
{
    std::lock_guard<std::mutex> hold(boards_mutex);
    ++boards.online;
    ++boards.online_count;
}

void boards_went_offline(void)
{
    std::lock_guard<std::mutex> hold(boards_mutex);
    // A departure with online already 0 still raises offline_count.
    if (boards.online > 0) --boards.online;
    ++boards.offline_count;
}

void boards_set_programming(int programming)
{
    std::lock_guard<std::mutex> hold(boards_mutex);
    boards.programming = programming;
}
