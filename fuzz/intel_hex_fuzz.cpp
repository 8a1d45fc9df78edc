// The stand-in Loader's Intel HEX check: the check and the image agree, and an image written
// back as Intel HEX reads as the same image.
//
// Input: the file's text.
#include "check.h"

#include "sim/loader/intel_hex.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string record(unsigned type, unsigned address, const std::string& data)
{
    std::string line = ":";
    unsigned sum = 0;
    auto put = [&](unsigned b) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", b & 0xFF);
        line += hex;
        sum += b & 0xFF;
    };
    put((unsigned)data.size());
    put(address >> 8);
    put(address);
    put(type);
    for (unsigned char c : data) put(c);
    put(0x100 - (sum & 0xFF));
    return line + "\r\n";
}

std::string write_image(const hex_image& image)
{
    std::string text;
    for (const auto& kv : image.blocks) {
        unsigned long at = kv.first;
        text += record(4, 0, std::string{(char)(at >> 24), (char)(at >> 16)});
        text += record(0, (unsigned)(at & 0xFFFF), kv.second);
    }
    return text + record(1, 0, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    std::string fault = intel_hex_fault(text);
    hex_image image;
    std::string image_fault = intel_hex_image(text, &image);
    // Filling the image checks the range of addresses too, and stops at the first record
    // beyond it; otherwise the two find the same fault.
    bool beyond = image_fault.find("data beyond the programmable range") != std::string::npos;
    if (!beyond) CHECK(image_fault == fault);
    if (!image_fault.empty()) return 0;
    CHECK(image.blocks.size() * HEX_BLOCK_SIZE >= (image.data_bytes > 0 ? 1u : 0u));
    for (const auto& kv : image.blocks) {
        CHECK(kv.first % HEX_BLOCK_SIZE == 0 && kv.first < HEX_IMAGE_LIMIT);
        CHECK(kv.second.size() == HEX_BLOCK_SIZE);
    }
    hex_image again;
    std::string rewritten = write_image(image);
    CHECK(intel_hex_image(rewritten, &again).empty());
    CHECK(again.blocks == image.blocks);
    return 0;
}
