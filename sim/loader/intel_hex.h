// sim/loader/intel_hex.h - whether an image file is Intel HEX that the Loader could program.
#pragma once

#include <map>
#include <string>

// Checks every record: the colon, hex digits, the byte count against the record's length, the
// checksum, a known record type with its fixed length, and one end-of-file record after which
// only blank lines follow. Returns "" when the text is good, else why not (with a line number).
std::string intel_hex_fault(const std::string& text);

// The same for a file; a file that cannot be read, or is over 64 MiB, is a fault too.
std::string intel_hex_file_fault(const std::string& path);

// What programming writes: the image cut into blocks of HEX_BLOCK_SIZE bytes at addresses that
// are multiples of it, each block holding data (the gaps in it 0xFF). Addresses stop below
// 16 MiB, since a block's address travels in three bytes (all ones, never a block's, ends it).
enum { HEX_BLOCK_SIZE = 64 };
constexpr unsigned long HEX_IMAGE_LIMIT = 0x1000000;
struct hex_image {
    std::map<unsigned long, std::string> blocks;  // by address
    unsigned long data_bytes = 0;                 // data bytes of the records, summed
};

// intel_hex_fault and intel_hex_file_fault that also fill image (when not null) on success.
// Data beyond the programmable range is a fault only here.
std::string intel_hex_image(const std::string& text, hex_image* image);
std::string intel_hex_file_image(const std::string& path, hex_image* image);
