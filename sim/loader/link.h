// sim/loader/link.h - serving one link from a tool, and the control channel.
#pragma once

#include "../../platform/net.h"

// Greets, then answers commands until the tool or a rule ends the link; closes sock.
void serve_link(net_socket sock, int link);

// Reads control lines (options without dashes), answers "Ok" or "Error: ..."; closes sock.
void serve_control(net_socket sock);

// Closes every open Loader link (each link's thread notes it and ends).
void drop_all_links(void);
