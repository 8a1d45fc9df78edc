// ports/json_docs.h - the JSON documents of quibex_ports, each written in one piece.
#pragma once

#include "ports.h"

#include "runtime/json_text.h"

#include <string>

std::string flat_add_document(const port_entry& entry, const port_device& dev);
std::string flat_gone_document(const port_entry& entry);
std::string event_add_document(const port_entry& entry, const port_device& dev);
std::string event_gone_document(const port_entry& entry);

// Writes a document to standard output in one write and flushes it.
void emit_document(const std::string& doc);
