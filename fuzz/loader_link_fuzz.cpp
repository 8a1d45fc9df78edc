// The Loader link's receive side on hostile bytes: the line reader in chunks of any size, the
// greeting, "Ok" replies, status replies and the drain, then the log upload and a second link.
//
// Input: one byte k, then k chunk sizes (0 is a wait that times out), then the Loader's bytes.
#include "check.h"
#include "fake_net.h"

#include "runtime/loader_link.h"
#include "runtime/loader_status.h"
#include "runtime/run_log.h"
#include "sim/loader/log_records.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Empties the receive buffer and ends the skipping of an over-long line, so that each run
// starts as a fresh link does.
void reset_receive_state(void)
{
    loader_rx_count = 0;
    fake_peer_start_text("\n");
    char line[16];
    // A limit far beyond any run: the scripted peer never waits, and a loaded machine may
    // pause this process for a while between two calls.
    for (int i = 0; i < 4 && loader_read_line(7, line, sizeof line, 10000); ++i) {
    }
    loader_rx_count = 0;
}

// What the reader must hand out for a stream, line by line, whatever its chunks: a line is cut
// to the caller's buffer and loses one carriage return before its line feed; a line that does
// not fit the receive buffer is handed out as its first part, and its rest is dropped.
std::vector<std::string> expected_lines(const std::string& s, size_t size)
{
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t lf = s.find('\n', pos);
        size_t len = (lf == std::string::npos ? s.size() : lf) - pos;
        std::string line;
        if (len < LOADER_RX_SIZE && lf != std::string::npos) {
            line = s.substr(pos, len < size - 1 ? len : size - 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
        } else if (len >= LOADER_RX_SIZE) {
            line = s.substr(pos, LOADER_RX_SIZE < size - 1 ? LOADER_RX_SIZE : size - 1);
        } else {
            break;  // a last line without its line feed is never handed out
        }
        out.push_back(line.c_str());  // the caller sees a C string
        if (lf == std::string::npos) break;
        pos = lf + 1;
    }
    return out;
}

std::vector<std::string> read_all_lines(const std::string& s, const unsigned char* chunks, size_t nchunks,
                                        size_t size)
{
    reset_receive_state();
    fake_peer_start((const unsigned char*)s.data(), s.size(), chunks, nchunks);
    std::vector<std::string> lines;
    std::vector<char> buf(size);
    // Every wait that times out ends a read; the bytes stay for the next one. The reads end
    // when some in a row took no byte (a whole cycle of quiet chunks, or the closed link).
    size_t handed_over = 0;
    for (size_t quiet = 0; quiet <= nchunks + 1;) {
        std::memset(buf.data(), 'X', size);
        if (!loader_read_line(7, buf.data(), (int)size, 10000)) {
            quiet = fake_peer_handed_over() == handed_over ? quiet + 1 : 0;
            handed_over = fake_peer_handed_over();
            continue;
        }
        quiet = 0;
        CHECK(std::memchr(buf.data(), 0, size));
        CHECK(!std::strchr(buf.data(), '\n'));
        lines.push_back(buf.data());
        CHECK(lines.size() <= s.size() + 1);
    }
    CHECK(loader_rx_count >= 0 && loader_rx_count <= LOADER_RX_SIZE);
    return lines;
}

// The decimal number at the start of p as written (sign, digits), saturated far outside int.
bool decimal_prefix(const char* p, long long* v, const char** end)
{
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool neg = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (*p < '0' || *p > '9') return false;
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (n < 10000000000000LL) n = n * 10 + (*p - '0');
    *v = neg ? -n : n;
    *end = p;
    return true;
}

// The numbers of greetings and status lines: read as written, or not at all when out of range.
void check_number(const char* text)
{
    const long long bounds[][2] = {{-2147483647LL - 1, 2147483647LL}, {0, 4294967295LL}};
    for (const auto& b : bounds) {
        long long expected = 0, got = 0;
        const char* end = nullptr;
        const char* p = text;
        int ok = kv_read_number(&p, b[0], b[1], &got);
        if (!decimal_prefix(text, &expected, &end)) {
            CHECK(!ok);
        } else if (expected < b[0] || expected > b[1]) {
            CHECK(!ok);
        } else {
            CHECK(ok && got == expected && p == end);
        }
    }
}

// A version is taken only as written: a number out of range is no version. The greeting is
// the stream's first line as an 80-byte buffer receives it.
void check_version(const std::string& stream)
{
    std::vector<std::string> lines = expected_lines(stream, 80);
    CHECK(!lines.empty());
    const std::string& first = lines[0];
    CHECK(first.size() >= 14);
    const char* p = first.c_str() + 14;  // after "Quibex Loader "
    long long major = 0, minor = 0;
    const char* end = nullptr;
    CHECK(decimal_prefix(p, &major, &end) && *end == '.' &&
          decimal_prefix(end + 1, &minor, &end));
    CHECK(major == loader_major && minor == loader_minor);
    CHECK(std::strlen(loader_version_text()) < 32);
}

// The upload as sent from byte at on: "log:N\n", then N records the stand-in Loader's decoder
// accepts. (The records' texts may hold anything the Loader said, "log:" lines included.)
void check_upload(const std::string& sent, size_t at, int entries)
{
    std::string head = "log:" + std::to_string(entries) + "\n";
    CHECK(sent.compare(at, head.size(), head) == 0);
    at += head.size();
    for (int i = 0; i < entries; ++i) {
        CHECK(sent.size() - at >= LOG_RECORD_HEADER);
        log_record rec;
        CHECK(log_header_fault((const unsigned char*)sent.data() + at, &rec).empty());
        at += LOG_RECORD_HEADER;
        CHECK(sent.size() - at >= rec.length + 1u);
        CHECK(log_text_fault(sent.substr(at, rec.length + 1u), rec.length).empty());
        at += rec.length + 1u;
    }
    CHECK(at == sent.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    size_t nchunks = data[0] & 15;
    if (size < 1 + nchunks) return 0;
    const unsigned char* chunks = data + 1;
    // A peer that only ever keeps quiet says nothing: its bytes come as they are asked for.
    bool all_quiet = true;
    for (size_t i = 0; i < nchunks; ++i) all_quiet = all_quiet && chunks[i] == 0;
    if (all_quiet) nchunks = 0;
    std::string stream((const char*)data + 1 + nchunks, size - 1 - nchunks);
    log_lock();
    log_clear_locked();
    log_unlock();

    // The reader alone: the same lines in the input's chunks and byte by byte, as the stream
    // says, in a small buffer and in a large one.
    static const unsigned char one_byte[] = {1};
    for (size_t line_size : {80u, 2048u}) {
        std::vector<std::string> expected = expected_lines(stream, line_size);
        std::vector<std::string> lines = read_all_lines(stream, chunks, nchunks, line_size);
        if (lines != expected) {
            for (auto& l : lines) std::fprintf(stderr, "got [%s]\n", l.c_str());
            for (auto& l : expected) std::fprintf(stderr, "exp [%s]\n", l.c_str());
        }
        CHECK(lines == expected);
        if (stream.size() < 600) CHECK(read_all_lines(stream, one_byte, 1, line_size) == expected);
    }

    check_number(stream.c_str());

    // A link: the greeting, then replies and status blocks until the Loader has said all.
    reset_receive_state();
    fake_peer_start((const unsigned char*)stream.data(), stream.size(), chunks, nchunks);
    if (loader_open()) {
        check_version(stream);
        for (int round = 0; round < 64 && loader_sock >= 0; ++round) {
            if (loader_send("comment:fuzz\n")) loader_read_ok();
            if (loader_status_attempt(loader_sock)) {
                CHECK(loader_status_info.fieldmask == 0xFF);
            }
            CHECK(std::strlen(loader_status_info.dir) < 1024 && std::strlen(loader_status_info.file) < 1024);
            loader_drain(loader_sock);
            bool said_all = fake_peer_handed_over() == stream.size() && loader_rx_count == 0;
            if (said_all || fake_peer_received().size() > 64 * 1024) break;
        }
        log_lock();
        int entries = log_count;
        log_unlock();
        size_t upload_at = fake_peer_received().size();
        loader_upload_log_and_close();
        if (entries > 0) check_upload(fake_peer_received(), upload_at, entries);
    }
    CHECK(loader_sock < 0);

    // A second link, to a well-behaved Loader, starts afresh whatever the first one left.
    fake_peer_start_text("Quibex Loader 1.42\n");
    CHECK(loader_open());
    CHECK(loader_major == 1 && loader_minor == 42);
    loader_upload_log_and_close();
    log_lock();
    log_clear_locked();
    log_unlock();
    return 0;
}
