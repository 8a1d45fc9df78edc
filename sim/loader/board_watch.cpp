// The board watcher: a periodic registry scan (the stand-in has no window to be told of
// changes, and a scan that finds nothing new costs one device list), the registry's hooks,
// and programming through the bootloader's HID interface.
#include "board_watch.h"

#include "board_presence.h"
#include "intel_hex.h"
#include "loader_state.h"
#include "sketch_files.h"
#include "transcript.h"
#include "platform/clock.h"
#include "platform/device_file.h"
#include "platform/device_lists.h"
#include "platform/hid.h"
#include "platform/os_error.h"
#include "runtime/run_log.h"
#include "usb/board_ids.h"
#include "usb/port_assoc.h"
#include "usb/usb_registry.h"

#include <string>
#include <thread>
#include <vector>

namespace {

// Some systems (Wine) bring a HID device's collection up a moment after the device, so a board
// whose bootloader interface is not there yet is tried again at the next scans, this many times.
constexpr int INTERFACE_TRIES = 50;

struct watched_board {
    usb_device* rec;
    bool tried;          // programmed, or failed to be, in this stay in the bootloader
    int interface_tries; // tries that found no bootloader interface
};
std::vector<watched_board> online_boards;  // watcher thread only

bool in_bootloader(const usb_device* rec)
{
    return rec->vid == QUIBEX_VID && rec->pid == BOOTLOADER_PID;
}

// The loaded file's path when automatic mode is on and the file is readable.
bool image_to_program(std::string* path, std::string* file, long* program_ms)
{
    std::lock_guard<std::mutex> hold(loader_state_mutex);
    if (!loader.auto_mode || !loader.readable || loader.dir.empty() || loader.file.empty()) return false;
    *path = sketch_path(loader.dir, loader.file);
    *file = loader.file;
    *program_ms = loader.program_ms;
    return true;
}

// The record's HID interface whose collection is the bootloader's, opened; null when none.
device_file* open_bootloader(const usb_device* rec, std::string* why)
{
    *why = "no bootloader interface";
    device_list* list = device_interfaces_present(DEVICE_IFACE_HID);
    if (!list) return nullptr;
    static unsigned char detail[2048];
    device_file* found = nullptr;
    for (int i = 0; !found && device_list_interface(list, i); ++i) {
        unsigned size = 0;
        const char* path = nullptr;
        devnode node = 0;
        if (!device_interface_detail_size(list, i, &size) || size > sizeof detail ||
            !device_interface_detail(list, i, detail, sizeof detail, &path, &node, nullptr) ||
            find_record_by_devinst(node) != rec)
            continue;
        device_file* f = device_open(path, DEVICE_SHARE_READ | DEVICE_SHARE_WRITE, 0);
        if (!f) {
            *why = "cannot open " + std::string(path) + ": error " + std::to_string(os_last_error());
            continue;
        }
        unsigned vid = 0, pid = 0, ver = 0, page = 0, usage = 0;
        if (hid_get_attributes(f, &vid, &pid, &ver) && vid == QUIBEX_VID && pid == BOOTLOADER_PID &&
            hid_get_caps(f, &page, &usage) && page == USAGE_PAGE_BOOTLOADER)
            found = f;
        else
            device_close(f);
    }
    device_list_close(list);
    return found;
}

// One output report: report number 0, the block's address in three bytes (low first), the block.
bool write_block(device_file* f, unsigned long address, const std::string& block)
{
    std::string report(1, '\0');
    for (int i = 0; i < 3; ++i) report += (char)((address >> (8 * i)) & 0xFF);
    report += block;
    unsigned count = 0;
    return device_write(f, report.data(), (unsigned)report.size(), &count, nullptr) && count == report.size();
}

void program_board(watched_board& b, const std::string& path, const std::string& file, long program_ms)
{
    b.tried = true;
    const std::string loc = b.rec->loc;
    hex_image image;
    std::string fault = intel_hex_file_image(path, &image);
    std::string why;
    device_file* f = fault.empty() ? open_bootloader(b.rec, &why) : nullptr;
    if (!f && fault.empty() && ++b.interface_tries < INTERFACE_TRIES) {
        if (b.interface_tries == 1) transcript_event(0, "program-failed", loc + " " + why);
        b.tried = false;  // again at the next scan
        return;
    }
    if (!f) {
        transcript_event(0, "program-failed", loc + " " + (fault.empty() ? why : file + ": " + fault));
        return;
    }
    boards_set_programming(1);
    transcript_event(0, "program", loc + " " + file + " " + std::to_string(image.data_bytes) + " bytes in " +
                                       std::to_string(image.blocks.size()) + " blocks");
    bool written = true;
    for (const auto& block : image.blocks)
        if (!(written = write_block(f, block.first, block.second))) break;
    // Writing flash takes the board a while; the status shows the Loader busy meanwhile.
    if (written && program_ms > 0) platform_sleep_ms((int)program_ms);
    // The all-ones address ends programming: the board starts the new image.
    if (written) written = write_block(f, 0xFFFFFF, std::string(HEX_BLOCK_SIZE, '\0'));
    unsigned error = written ? 0 : os_last_error();
    device_close(f);
    boards_set_programming(0);
    if (written) transcript_event(0, "programmed", loc);
    else transcript_event(0, "program-failed", loc + " write failed: error " + std::to_string(error));
}

void watch(int period_ms)
{
    usb_registry_init(0);
    for (;;) {
        update_usb_device(0);
        // The registry's trace has no Loader to go to here; it must not fill the run log.
        log_lock();
        log_clear_locked();
        log_unlock();
        std::string path, file;
        long program_ms = 0;
        for (watched_board& b : online_boards)
            if (!b.tried && image_to_program(&path, &file, &program_ms)) program_board(b, path, file, program_ms);
        platform_sleep_ms(period_ms);
    }
}

}  // namespace

// A record is announced again when its ports change; only its first announcement is an arrival.
void usb_add(usb_device* rec)
{
    if (!in_bootloader(rec)) return;
    for (const watched_board& b : online_boards)
        if (b.rec == rec) return;
    online_boards.push_back({rec, false, 0});
    boards_came_online();
    transcript_event(0, "board-online", rec->loc);
}

void usb_remove(usb_device* rec)
{
    for (auto it = online_boards.begin(); it != online_boards.end(); ++it) {
        if (it->rec != rec) continue;
        online_boards.erase(it);
        boards_went_offline();
        transcript_event(0, "board-offline", rec->loc);
        return;
    }
}

void board_watch_start(int period_ms)
{
    std::thread(watch, period_ms).detach();
}
