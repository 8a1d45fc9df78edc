// HID requests on the simulated PC: questions to the host on the handle's own line.
#include "../hid.h"

#include <cstdlib>

#include "device_file_sim.h"

// Asks the host about an open HID device, and writes the results only once the reply has enough
// words, so a failed call leaves them untouched.
int hid_get_attributes(device_file* f, unsigned* vid, unsigned* pid, unsigned* version)
{
    simpc_reply r;
    if (!device_file_request(f, {"attributes"}, r) || r.words.size() < 3) return 0;
    *vid = (unsigned)std::atoi(r.words[0].c_str());
    *pid = (unsigned)std::atoi(r.words[1].c_str());
    *version = (unsigned)std::atoi(r.words[2].c_str());
    return 1;
}

int hid_get_caps(device_file* f, unsigned* usage_page, unsigned* usage)
{
    simpc_reply r;
    if (!device_file_request(f, {"caps"}, r) || r.words.size() < 2) return 0;
    *usage_page = (unsigned)std::atoi(r.words[0].c_str());
    *usage = (unsigned)std::atoi(r.words[1].c_str());
    return 1;
}

int hid_set_feature(device_file* f, const unsigned char* report, unsigned length)
{
    simpc_reply r;
    // The report is binary, so it travels as two hex digits per byte: the bytes 0x01 0xAB become
    // "01ab". The reply's words are not used.
    return device_file_request(f, {"feature", wire_hex(report, length)}, r) ? 1 : 0;
}
