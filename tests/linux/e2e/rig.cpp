/*
 * Puts a fake behind the nodes of each plugged board, filed by socket, and turns sockets and
 * captured text into the forms the tests compare.
 */
#include "rig.h"

#include <sstream>

const testbed::Plugged& rig::plug(const std::string& socket, testbed::Board b)
{
    // The socket's old fakes go first, and the new one stands before the machine plugs the board,
    // so it is there when the nodes appear.
    hids.erase(socket);
    ttys.erase(socket);
    if (b.pid == testbed::PID_COM)
        ttys[socket] = std::make_unique<testbed::ModemLines>(b);
    else
        hids[socket] = std::make_unique<testbed::HidrawBoard>(m, b);
    return m.plug(socket, b);
}

testbed::HidrawNode& rig::serial_hid(const std::string& socket)
{
    // Throws for a tty board, which has no entry here.
    testbed::HidrawBoard& b = *hids.at(socket);
    return b.node(b.nodes() - 1);
}

std::string location_of(const std::string& socket)
{
    // Socket "2.3" gives "usb:0/140000/0/2/3".
    std::string out = "usb:0/140000/0/" + socket;
    for (char& c : out)
        if (c == '.') c = '/';
    return out;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

long count_lines(const std::string& text, const std::string& line)
{
    long n = 0;
    for (const std::string& l : lines_of(text)) n += l == line;
    return n;
}

const Personality serial_personalities[2] = {
    {"tty", testbed::Board{testbed::PID_COM, 0x0280, "4000010"}},
    {"hidraw", testbed::Board{testbed::PID_SEREMU, 0x0280, "4000020"}},
};
