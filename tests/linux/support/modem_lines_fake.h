// A COM board's modem lines on a testbed tty: a pty has none, so this handler keeps DTR and RTS
// as the ACM driver would and passes every other request (TIOCEXCL, TIOCNXCL, termios, ...)
// through to the pty.
//
// How to use it:
//        testbed::Machine m;
//        testbed::Board b{testbed::PID_COM};
//        testbed::ModemLines lines(b);      // sets b.ioctl_handler
//        m.plug("2", b);
//        ... the program opens /dev/ttyACM0 and sets its lines ...
//        EXPECT_EQ(lines.log(), (std::vector<std::string>{"DTR off", "DTR on"}));
//  - Each open raises DTR and RTS, as the kernel does when a tty opens (not logged).
//  - TIOCMBIS / TIOCMBIC / TIOCMSET change the lines; each line a request names is logged as
//    "DTR on", "RTS off", ... in order, whether or not it changed. TIOCMGET reads them.
//  - on_request(f): f(request) runs on umockdev's handler thread as each request arrives, before
//    it is answered (to look at the line at that moment); it must not block.
//  - Only requests made with ioctl() reach it: glibc's tcgetattr/tcsetattr go to the pty past
//    umockdev, as do reads and writes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testbed.h"

namespace testbed {

struct ModemLinesState;

class ModemLines {
public:
    explicit ModemLines(Board& b);
    bool dtr() const;
    bool rts() const;
    std::vector<std::string> log() const;
    // Requests passed through to the pty, by number, in order (TIOCEXCL, TCSETS2, ...).
    std::vector<unsigned long> passed() const;
    void on_request(std::function<void(unsigned long request)> seen);

private:
    std::shared_ptr<ModemLinesState> s_;
};

} // namespace testbed
