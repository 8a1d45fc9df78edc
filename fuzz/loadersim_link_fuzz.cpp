// The stand-in Loader serving one link to a hostile tool: its line reader in chunks of any
// size, the commands, and the log batches with their records.
//
// Input: one byte k, then k chunk sizes (0 is a wait that times out), then the tool's bytes.
#include "check.h"
#include "fake_net.h"

#include "sim/loader/link.h"
#include "sim/loader/log_records.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    size_t nchunks = data[0] & 15;
    if (size < 1 + nchunks) return 0;
    fake_peer_start(data + 1 + nchunks, size - 1 - nchunks, data + 1, nchunks);
    serve_link(7, 1);
    // The Loader speaks in whole lines, its greeting first.
    const std::string& sent = fake_peer_received();
    CHECK(sent.compare(0, 19, "Quibex Loader 1.57\n") == 0);
    CHECK(sent.back() == '\n');

    // The count of a batch: plain decimal digits only, read as written.
    std::string count_text((const char*)data, size < 12 ? size : 12);
    long count = -1;
    if (log_count_parse(count_text, &count)) {
        CHECK(count >= 0 && std::to_string(count) == count_text.substr(count_text.find_first_not_of('0') ==
                                                                              std::string::npos
                                                                          ? count_text.size() - 1
                                                                          : count_text.find_first_not_of('0')));
    }
    // A header that decodes is read back field by field.
    if (size >= LOG_RECORD_HEADER) {
        log_record rec{};
        if (log_header_fault(data, &rec).empty()) {
            CHECK(data[0] == 0xFC && data[1] == 0xA9 && rec.length <= LOG_RECORD_MAX_TEXT);
            CHECK(rec.length == (unsigned)(data[2] | data[3] << 8) && rec.tool == data[4]);
            CHECK(rec.sec == ((unsigned)data[8] | (unsigned)data[9] << 8 | (unsigned)data[10] << 16 |
                              (unsigned)data[11] << 24));
        }
    }
    return 0;
}
