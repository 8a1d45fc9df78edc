/*
 * Checks Intel HEX text record by record and, when given an image, gathers its data into
 * fixed-size blocks keyed by start address. The file functions read the whole file and pass it to
 * the text parser; the fault functions run the same code with a null image. An empty string means
 * success, otherwise the result is the first fault found. After a fault the image may hold the
 * records before it, so callers must check the result first.
 */
#include "intel_hex.h"

#include <cstdio>
#include <fstream>

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string at_line(int number, const char* why)
{
    char text[96];
    std::snprintf(text, sizeof text, "line %d: %s", number, why);
    return text;
}

// Fixed data lengths of the record types 01..05; 00 (data) takes any.
const int fixed_length[6] = {-1, 0, 2, 4, 2, 4};

}  // namespace

std::string intel_hex_fault(const std::string& text)
{
    return intel_hex_image(text, nullptr);
}

std::string intel_hex_image(const std::string& text, hex_image* image)
{
    if (image) *image = hex_image();
    unsigned long base = 0;  // from the extended segment (02) and linear (04) address records
    bool ended = false;
    int number = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty()) continue;
        if (ended) return at_line(number, "data after the end-of-file record");
        if (line[0] != ':') return at_line(number, "no colon");
        // A record is a colon and digit pairs, hence an odd length; the shortest has 5 bytes:
        // count, two address bytes, type and checksum.
        if (line.size() % 2 != 1 || line.size() < 11) return at_line(number, "bad record length");
        unsigned char bytes[300];
        size_t count = (line.size() - 1) / 2;
        if (count > sizeof bytes) return at_line(number, "record too long");
        unsigned sum = 0;
        for (size_t i = 0; i < count; ++i) {
            int hi = hex_digit(line[1 + 2 * i]), lo = hex_digit(line[2 + 2 * i]);
            if (hi < 0 || lo < 0) return at_line(number, "not a hex digit");
            bytes[i] = (unsigned char)(hi * 16 + lo);
            sum += bytes[i];
        }
        if (bytes[0] + 5u != count) return at_line(number, "byte count does not match");
        // All bytes including the checksum must add up to 0 modulo 256: for :00000001FF the sum is
        // 0x01 + 0xFF = 0x100.
        if ((sum & 0xFF) != 0) return at_line(number, "bad checksum");
        int type = bytes[3];
        if (type > 5) return at_line(number, "unknown record type");
        if (fixed_length[type] >= 0 && bytes[0] != fixed_length[type])
            return at_line(number, "wrong length for its type");
        if (type == 1) ended = true;
        // Without an image the work on this record ends here, so the address limit below applies
        // only when an image is built.
        if (!image) continue;
        // A segment value is scaled by 16 and a linear one by 65536: 0x1000 in type 02 and 0x0001
        // in type 04 both give base 0x10000.
        if (type == 2) base = ((unsigned long)bytes[4] << 8 | bytes[5]) << 4;
        if (type == 4) base = ((unsigned long)bytes[4] << 8 | bytes[5]) << 16;
        if (type != 0) continue;
        unsigned long address = base + ((unsigned long)bytes[1] << 8 | bytes[2]);
        for (unsigned i = 0; i < bytes[0]; ++i) {
            unsigned long at = address + i;
            if (at >= HEX_IMAGE_LIMIT) return at_line(number, "data beyond the programmable range");
            // Indexing creates a missing block as an empty string, which is then filled with 0xFF
            // so that gaps have a defined value. Bytes given twice keep the later value, though
            // data_bytes counts both.
            std::string& block = image->blocks[at - at % HEX_BLOCK_SIZE];
            if (block.empty()) block.assign(HEX_BLOCK_SIZE, '\xFF');
            block[at % HEX_BLOCK_SIZE] = (char)bytes[4 + i];
        }
        image->data_bytes += bytes[0];
    }
    if (!ended) return "no end-of-file record";
    return "";
}

std::string intel_hex_file_fault(const std::string& path)
{
    return intel_hex_file_image(path, nullptr);
}

std::string intel_hex_file_image(const std::string& path, hex_image* image)
{
    // Binary mode keeps the measured size equal to the bytes read; the parser strips any carriage
    // returns. An empty file ends as "no end-of-file record".
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot open the file";
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) return "cannot read the file";
    if (size > (std::streamoff)64 << 20) return "file over 64 MiB";
    in.seekg(0);
    std::string content((size_t)size, '\0');
    if (!in.read(&content[0], size)) return "cannot read the file";
    return intel_hex_image(content, image);
}
