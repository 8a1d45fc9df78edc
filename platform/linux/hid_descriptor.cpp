// The report descriptor's short and long items (HID 1.11, 6.2.2), walked once.
#include "hid_descriptor.h"

namespace {

enum { TYPE_MAIN = 0, TYPE_GLOBAL = 1, TYPE_LOCAL = 2 };
enum { MAIN_INPUT = 0x8, MAIN_OUTPUT = 0x9, MAIN_COLLECTION = 0xA, MAIN_FEATURE = 0xB, MAIN_END_COLLECTION = 0xC };
enum { GLOBAL_USAGE_PAGE = 0x0, GLOBAL_REPORT_ID = 0x8, GLOBAL_PUSH = 0xA, GLOBAL_POP = 0xB };
enum { LOCAL_USAGE = 0x0 };
// The limits bound the work on a malformed descriptor. STACK_MAX also sizes the pages array, so
// the push test must use the same constant.
enum { DEPTH_MAX = 32, STACK_MAX = 16 };

} // namespace

// Walks the items once, keeping just the state that decides the answer: the usage page, the first
// pending Usage and the collection depth. The output is written at the very end, so a rejected
// descriptor leaves it untouched.
int hid_descriptor_parse(const unsigned char* data, size_t size, hid_descriptor_info* out)
{
    if (!data || size == 0 || size > HID_DESCRIPTOR_MAX) return 0;
    unsigned page = 0, pages[STACK_MAX];
    int pushed = 0, depth = 0;
    bool have_usage = false, found = false, numbered = false;
    unsigned usage = 0; // the first Usage since the last main item
    bool usage_extended = false;
    unsigned top_page = 0, top_usage = 0;
    size_t at = 0;
    while (at < size) {
        unsigned char prefix = data[at];
        if (prefix == 0xFE) { // long item: size, tag, data; none is meaningful here
            // Tests for the three header bytes first, so that the second subtraction cannot wrap
            // and data[at + 1] is inside the buffer. A long item with size byte 2 moves the
            // position by 5.
            if (size - at < 3 || size - at - 3 < data[at + 1]) return 0;
            at += 3 + (size_t)data[at + 1];
            continue;
        }
        unsigned length = prefix & 3u;
        // The two size bits code 0, 1, 2 or 4 bytes. Prefix 0x05 splits into length 1, type 1 and
        // tag 0, a Usage Page with one data byte.
        if (length == 3) length = 4;
        unsigned type = (prefix >> 2) & 3u, tag = prefix >> 4;
        if (size - at - 1 < length) return 0;
        unsigned value = 0;
        // Data bytes are little endian: 06 00 FF gives the value 0xFF00.
        for (unsigned i = 0; i < length; ++i) value |= (unsigned)data[at + 1 + i] << (8 * i);
        at += 1 + length;
        if (type == TYPE_MAIN) {
            if (tag == MAIN_COLLECTION) {
                if (depth == 0 && !found) {
                    found = true;
                    // A four-byte Usage carries its own page in the upper half: 0xFF000001 means
                    // page 0xFF00, usage 1, whatever Usage Page is in force. Without a Usage the
                    // collection reports usage 0 on the current page.
                    top_usage = have_usage ? (usage_extended ? usage & 0xFFFFu : usage) : 0;
                    top_page = have_usage && usage_extended ? usage >> 16 : page;
                }
                if (++depth > DEPTH_MAX) return 0;
            } else if (tag == MAIN_END_COLLECTION) {
                if (depth == 0) return 0;
                --depth;
            } else if (tag != MAIN_INPUT && tag != MAIN_OUTPUT && tag != MAIN_FEATURE) {
                return 0;
            }
            have_usage = false; // local items end with each main item
        } else if (type == TYPE_GLOBAL) {
            if (tag == GLOBAL_USAGE_PAGE) {
                page = value & 0xFFFFu;
            } else if (tag == GLOBAL_REPORT_ID) {
                if (value == 0 || value > 255) return 0;
                numbered = true;
            } else if (tag == GLOBAL_PUSH) {
                if (pushed == STACK_MAX) return 0;
                // Of the global items, just the page affects the result, so it is the one value
                // saved and restored.
                pages[pushed++] = page;
            } else if (tag == GLOBAL_POP) {
                if (pushed == 0) return 0;
                page = pages[--pushed];
            } else if (tag > GLOBAL_POP) {
                return 0;
            }
        } else if (type == TYPE_LOCAL) {
            // The first Usage since the last main item wins; later ones are ignored until a main
            // item clears the flag.
            if (tag == LOCAL_USAGE && !have_usage) {
                have_usage = true;
                usage = value;
                usage_extended = length == 4;
            }
        } else {
            return 0; // reserved item type
        }
    }
    // An unclosed collection means the descriptor was cut short, so it is refused even when a
    // top-level usage was found.
    if (!found || depth != 0) return 0;
    out->usage_page = top_page;
    out->usage = top_usage;
    out->numbered_reports = numbered;
    return 1;
}
