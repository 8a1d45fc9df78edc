// sim/loader/intel_hex.h - whether an image file is Intel HEX that the Loader could program.
#pragma once

#include <string>

// Checks every record: the colon, hex digits, the byte count against the record's length, the
// checksum, a known record type with its fixed length, and one end-of-file record after which
// only blank lines follow. Returns "" when the text is good, else why not (with a line number).
std::string intel_hex_fault(const std::string& text);

// The same for a file; a file that cannot be read, or is over 64 MiB, is a fault too.
std::string intel_hex_file_fault(const std::string& path);
