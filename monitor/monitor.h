// monitor/monitor.h - quibex_monitor: the IDE's pluggable monitor over the serial relays'
// core. OPEN connects to the client's listener and follows the board at one USB location, its
// bytes relayed both ways over that TCP link, as quibex_serialmon relays them over its
// standard streams.
#pragma once

#include "platform/event.h"

#include <string>

enum {
    LINK_PIECE_MAX = 16384,  // bytes of one send or receive on the link
    LINK_IDLE_WAIT_MS = 250, // longest sleep of a link thread on a ring or the socket
};

// The link to the client. link_init creates its event (1 on success); link_open connects to 127.0.0.1:port and starts its two threads; 1
// when connected. link_close stops them and closes the socket. link_event is signalled when
// the client closes the link or it fails (auto-reset); link_broken then says so.
int link_init(void);
int link_open(int port);
void link_close(void);
int link_is_open(void);
int link_broken(void);
platform_event* link_event(void);

// The line settings: DESCRIBE's answer, and CONFIGURE name value (answer written).
std::string monitor_describe(void);
std::string monitor_configure(const char* rest);

// OPEN's address: "127.0.0.1:<port>" only (the client listens on its own machine's loopback).
// The port, or 0 when the text is anything else.
int parse_listener_address(const char* text, int length);

// One command line: its answers written; 0 when the program is to end.
int monitor_command(const char* line);
// Closes the link and the board's port, forgets the location; with a message, port_closed
// says why.
void monitor_end_session(const char* port_closed_message);

struct platform_module;
int monitor_main(platform_module* instance);
