// The simulated PC's world: the device tree as Windows shows it to a program, the boards on
// the hub ports with their channels and firmware, the faults, and the transcript of what the
// programs did to the devices. One world per host process; single-threaded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace simpc {

// Class GUID texts, as the configuration manager gives them.
extern const char* const GUID_SYSTEM;
extern const char* const GUID_COMPUTER;
extern const char* const GUID_USB;
extern const char* const GUID_HIDCLASS;
extern const char* const GUID_PORTS;
extern const char* const GUID_DISKDRIVE;
extern const char* const IFACE_USB_DEVICE;
extern const char* const IFACE_HID;
extern const char* const IFACE_DISK;

enum { DBT_ARRIVAL = 0x8000, DBT_REMOVE = 0x8004, DBT_NODES_CHANGED = 0x0007 };
// The 4-byte code that the emulated-serial interface takes, in a feature report, as the
// request to enter the bootloader.
extern const unsigned char REBOOT_CODE[4];

struct Node {
    unsigned id = 0;
    unsigned parent = 0;
    std::vector<unsigned> children;
    std::string instance_id;
    std::string class_guid; // empty: no class
    bool has_address = false;
    unsigned address = 0;
    std::vector<std::string> hwids;
    std::string locinfo;
    bool has_key = false;
    std::string port_name; // PortName of the hardware key, when it has one
    std::string selector;  // the name faults use: "anchor", "3", "3:com", "3:mi_02", ...
    std::string socket;    // the board or hub it belongs to; empty for the fixed nodes
};

struct Iface {
    std::string cls; // IFACE_ text
    unsigned node = 0;
    std::string path;
};

struct HidPart {
    int mi = -1;            // interface number, -1 for a single-interface device
    std::string kind;       // "seremu", "bootloader", "keyboard"
    unsigned usage_page = 0, usage = 0;
    std::string path;
    std::string selector;
    unsigned node = 0;
};

struct Handle;

// Bytes waiting to go out on a channel: appended at the back, sent from the front without
// moving the rest each time.
struct OutQueue {
    std::string bytes;
    size_t at = 0;
    bool empty() const { return at >= bytes.size(); }
    size_t size() const { return bytes.size() - at; }
    const char* data() const { return bytes.data() + at; }
    OutQueue& operator+=(const std::string& more)
    {
        bytes += more;
        return *this;
    }
    void take(size_t n)
    {
        at += n;
        if (at >= bytes.size()) clear();
        else if (at >= 65536 && at * 2 >= bytes.size()) {
            bytes.erase(0, at);
            at = 0;
        }
    }
    void clear()
    {
        bytes.clear();
        at = 0;
    }
};

// One emulated-serial input report: report number 0 and 64 data bytes.
enum { INPUT_REPORT_SIZE = 65 };

struct Board {
    std::string socket;
    bool hub = false;
    int hub_ports = 4;
    int hub_number = 0;
    unsigned app_pid = 0x0483, ver = 0x0280;
    std::string serial = "12345670"; // empty: no serial number
    int code = 0;                    // board code the bootloader reports; 0: from ver
    int collections = 1;             // top-level collections of the emulated-serial interface
    bool bootloader = false;
    bool plugged = true;             // on its socket (it may still be off the bus)
    bool present = false;            // enumerated now
    int com_number = 0;
    int com_delay_ms = 0;
    int leave_delay_ms = 50;
    int reboot_delay_ms = 300;
    std::string mode = "silent";     // silent, echo
    std::string print_text;
    int print_every_ms = 0;
    long long stream_bytes = 0;      // bytes to stream at each open
    long long stream_left = 0, stream_pos = 0;
    std::string received;            // everything the board received
    int generation = 0;              // bumped at each enumeration and departure

    // Per enumeration.
    unsigned dev_node = 0, com_node = 0, storage_node = 0, disk_node = 0;
    std::vector<HidPart> hids;
    int pty_master = -1, pty_slave = -1;
    OutQueue out_queue;              // COM output waiting for the channel
    std::map<std::string, unsigned> dcb;
    int dtr = 0, rts = 0;
    std::vector<Handle*> handles;

    unsigned pid() const { return bootloader ? 0x0478 : app_pid; }
    std::string com_name() const { return "COM" + std::to_string(com_number); }
};

struct Handle {
    int conn = -1;       // the client's connection; closing it closes the handle
    Board* board = nullptr;
    std::string name;    // COM3, or the HID path
    bool com = false;
    int hid = -1;        // index into board->hids
    unsigned share = 0;
    int peer = -1;       // the host's end of a HID report channel
    int client_end = -1; // the program's end of the channel, until it is passed on
    OutQueue out_reports;            // input reports waiting, INPUT_REPORT_SIZE bytes each
    std::string transfer_faults; // handed to the program with the open: "kind=ERROR:COUNT ..."
};

class World {
public:
    World();
    ~World();

    // Transcript: one line per effect, kept and written to the file (flushed).
    void set_transcript(const std::string& path);
    void note(const std::string& what, const std::string& fields);
    const std::vector<std::string>& transcript() const { return transcript_; }

    // Notifications go to this sink (event, devtype, guid, name).
    std::function<void(int, int, const std::string&, const std::string&)> notify;

    // Timers. A timer of a board (owner) goes with the board when it is unplugged, so that it
    // never runs on a freed board or on the next board at that socket.
    void after(int ms, std::function<void()> fn, const Board* owner = nullptr);
    int next_timer_ms() const; // -1 none
    void run_timers();
    long long now_ms() const;

    // Control.
    std::string plug(const std::vector<std::string>& args);
    std::string unplug(const std::string& socket);
    std::string reboot(const std::string& socket);
    std::string run_app(const std::string& socket);
    std::string send(const std::string& socket, const std::string& bytes);
    std::string mode(const std::vector<std::string>& args);
    std::string set(const std::vector<std::string>& args);
    std::string fault(const std::vector<std::string>& args);
    std::vector<std::string> tree_lines() const;
    Board* board(const std::string& socket);

    // The world's generation: a counter in shared memory that moves whenever an answer to a
    // query of the tree, its interfaces or its faults may have changed. Programs map it (this
    // descriptor) and keep answers while it stands still.
    int generation_fd() const { return generation_fd_; }

    // What a program asks.
    std::string hidden() const;
    const Node* node(unsigned id) const;
    bool fault_set(const std::string& selector, const std::string& kind) const;
    bool enum_fails(const std::string& cls) const;
    // A tree_stub fault on the node covers this call: "parent", "child" or "sibling".
    bool tree_stubbed(const std::string& selector, const std::string& call) const;
    const std::vector<Iface>& ifaces() const { return ifaces_; }
    std::vector<unsigned> ports_devices() const;
    std::string eject(unsigned node);
    // Opens a device by name: the handle, or null with *error a Windows error code.
    Handle* open(const std::string& name, unsigned share, unsigned flags, int conn, unsigned* error);
    void close(Handle* h);
    std::string handle_request(Handle* h, const std::vector<std::string>& words);
    std::string default_config(const std::string& name);
    std::string set_default_config(const std::vector<std::string>& words);

    // Channel I/O, driven by the host's poll loop.
    void com_readable(Board* b);
    void com_writable(Board* b);
    void hid_readable(Handle* h);
    void hid_writable(Handle* h);
    std::vector<Board*> boards();

    int subscribers = 0;
    // Set whenever a board's channel descriptor (COM master, HID report socket) comes or goes,
    // so that the host's event loop watches the right ones.
    bool channels_changed = true;

private:
    void changed();
    unsigned add_node(unsigned parent, Node n);
    void remove_subtree(unsigned id);
    void enumerate(Board* b);
    void depart(Board* b);
    void leave_for_bootloader(Board* b);
    void add_com_node(Board* b);
    void board_output(Board* b, const std::string& bytes);
    void board_input(Board* b, const std::string& bytes);
    void on_channel_open(Board* b);
    void print_tick(Board* b, int gen);
    void refill_stream(Board* b);
    void bootloader_report(Board* b, const std::string& report);
    unsigned hub_node(const std::string& socket);
    std::string parent_socket(const std::string& socket) const;
    int port_of(const std::string& socket) const;
    std::string dcb_text(const std::map<std::string, unsigned>& dcb) const;
    bool take_open_refusal(const std::string& selector, unsigned* error);

    std::map<unsigned, Node> nodes_;
    std::vector<Iface> ifaces_;
    std::map<std::string, std::unique_ptr<Board>> boards_;
    std::map<std::string, std::map<std::string, std::string>> faults_;
    std::map<std::string, std::map<std::string, unsigned>> com_defaults_;
    std::map<std::string, int> com_numbers_; // device identity -> COM number
    std::vector<std::string> transcript_;
    FILE* transcript_file_ = nullptr;
    struct Timer { long long at; long long seq; std::function<void()> fn; const Board* owner; };
    std::vector<Timer> timers_;
    long long timer_seq_ = 0;
    long long start_ms_;
    int generation_fd_ = -1;
    unsigned long long* generation_ = nullptr;
    unsigned next_id_ = 1;
    unsigned root_hub_ = 0;
    int next_hub_number_ = 2;
    int next_com_ = 3;
};

std::string hex_of(const std::string& bytes);

} // namespace simpc
