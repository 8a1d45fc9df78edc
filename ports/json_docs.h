// ports/json_docs.h - the JSON documents of quibex_ports, each written in one piece.
#pragma once

#include "ports.h"

#include <string>

// A text as the inside of a JSON string: quote, backslash and control characters escaped,
// every other byte as it stands.
std::string json_escape(const char* text);

// The display name of a port text: without the "\\?\" prefix, at most 21 characters.
std::string port_display_name(const char* port);

std::string flat_add_document(const port_entry& entry, const port_device& dev);
std::string flat_gone_document(const port_entry& entry);
std::string event_add_document(const port_entry& entry, const port_device& dev);
std::string event_gone_document(const port_entry& entry);

// Writes a document to standard output in one write and flushes it.
void emit_document(const std::string& doc);
