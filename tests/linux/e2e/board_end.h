// The board's side of a relay test, whatever the personality: bytes the board sends and bytes
// it received, through the tty's pty master or the emulated-serial hidraw interface's reports.
#pragma once

#include "rig.h"

#include <string>

struct board_end {
    board_end(rig& rig_, const std::string& socket_) : r(rig_), socket(socket_) {}
    rig& r;
    std::string socket;
    std::string got; // every byte received so far, in order

    // The board at the socket sends bytes: on the tty as they are, on hidraw as 64-byte
    // reports padded with zeros (which the relay drops).
    void send(const std::string& bytes);
    // Takes in what arrived since the last look; true once got holds n bytes (waits up to ms).
    bool wait_got(size_t n, int ms = 10000);
    bool is_tty() const { return r.m.at(socket) && !r.m.at(socket)->tty.empty(); }

private:
    size_t reports_taken_ = 0;
    void take();
};

// n bytes of a repeating pattern; without zero bytes when for_hid (a zero is padding there).
std::string pattern(size_t n, bool for_hid, unsigned seed = 0);
