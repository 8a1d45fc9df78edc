// The udev rules the package ships, read as udevd reads them: every line parses into known keys
// and operators, and evaluated over the devices a board makes (its USB device, its tty, its
// hidraw node), they give the seat's user every board the identity table knows, the bootloader
// included, keep ModemManager off the boards' serial ports, and touch no other device. udevd
// itself is not on this machine, so its own parser and the uaccess effect stay unchecked here.
#include "usb/board_ids.h"

#include <cstdio>
#include <cstring>
#include <fnmatch.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct token {
    std::string key, arg, op, value;  // ATTR{idVendor}=="16c0": ATTR, idVendor, ==, 16c0
};

struct rule {
    int line;
    std::vector<token> tokens;
};

// Splits one rule line into KEY[{arg}] OP "value" tokens; false with a reason on a syntax error.
bool parse_line(const std::string& text, std::vector<token>* out, std::string* why)
{
    size_t i = 0;
    auto skip_space = [&] { while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++; };
    for (;;) {
        skip_space();
        token t;
        while (i < text.size() && (isupper((unsigned char)text[i]) || text[i] == '_')) t.key += text[i++];
        if (t.key.empty()) return *why = "no key at column " + std::to_string(i), false;
        if (i < text.size() && text[i] == '{') {
            size_t close = text.find('}', i);
            if (close == std::string::npos) return *why = "unclosed {", false;
            t.arg = text.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        skip_space();
        for (const char* op : {"==", "!=", "+=", "-=", ":=", "="})
            if (text.compare(i, strlen(op), op) == 0) { t.op = op; break; }
        if (t.op.empty()) return *why = t.key + " has no operator", false;
        i += t.op.size();
        skip_space();
        if (i >= text.size() || text[i] != '"') return *why = t.key + " value is not quoted", false;
        size_t close = text.find('"', i + 1);
        if (close == std::string::npos) return *why = t.key + " value is not closed", false;
        t.value = text.substr(i + 1, close - i - 1);
        i = close + 1;
        out->push_back(t);
        skip_space();
        if (i >= text.size()) return true;
        if (text[i] != ',') return *why = "expected , after " + t.key, false;
        i++;
    }
}

// The keys these rules may use, by whether they match or assign; an unknown key or an
// operator that does not fit it is a fault udevd would report and skip.
bool check_token(const token& t, std::string* why)
{
    static const std::set<std::string> matches = {"ACTION", "SUBSYSTEM", "SUBSYSTEMS", "KERNEL",
                                                  "KERNELS", "ATTR", "ATTRS", "ENV"};
    static const std::set<std::string> with_arg = {"ATTR", "ATTRS", "ENV"};
    bool is_match = t.op == "==" || t.op == "!=";
    if (with_arg.count(t.key) != (t.arg.empty() ? 0u : 1u)) return *why = t.key + ": {} misused", false;
    if (is_match) return matches.count(t.key) ? true : (*why = t.key + " cannot be matched", false);
    if (t.key == "ENV" && t.op == "=") return true;
    if (t.key == "TAG" && t.op == "+=") return true;
    if ((t.key == "GOTO" || t.key == "LABEL") && t.op == "=") return true;
    return *why = t.key + t.op + " is not an assignment these rules should make", false;
}

std::vector<rule> read_rules(const char* path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::vector<rule> rules;
    std::string text;
    for (int line = 1; std::getline(in, text); line++) {
        size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos || text[first] == '#') continue;
        EXPECT_EQ(text.back() == '\\', false) << "line " << line << ": continuation lines are not used";
        rule r{line, {}};
        std::string why;
        bool ok = parse_line(text.substr(first), &r.tokens, &why);
        for (const token& t : r.tokens) ok = ok && check_token(t, &why);
        EXPECT_TRUE(ok) << path << ":" << line << ": " << why;
        if (ok) rules.push_back(r);
    }
    return rules;
}

// A device as udevd sees it while it handles an event: its properties, sysfs attributes and
// kernel name, and its parents.
struct device {
    std::string subsystem, devtype, kernel;
    std::map<std::string, std::string> attrs;
    const device* parent = nullptr;
};

// udev's match: shell glob alternatives separated by '|'.
bool glob_match(const std::string& patterns, const std::string& value)
{
    std::stringstream alternatives(patterns);
    std::string p;
    while (std::getline(alternatives, p, '|'))
        if (fnmatch(p.c_str(), value.c_str(), 0) == 0) return true;
    return false;
}

struct outcome {
    std::set<std::string> tags;
    std::map<std::string, std::string> env;
};

outcome run_rules(const std::vector<rule>& rules, const std::string& action, const device& dev)
{
    outcome o;
    o.env["ACTION"] = action;
    o.env["SUBSYSTEM"] = dev.subsystem;
    if (!dev.devtype.empty()) o.env["DEVTYPE"] = dev.devtype;
    std::string skip_to;
    for (const rule& r : rules) {
        if (!skip_to.empty()) {
            if (r.tokens[0].key == "LABEL" && r.tokens[0].value == skip_to) skip_to.clear();
            continue;
        }
        auto own_match = [&](const token& t) {
            std::string value;
            if (t.key == "ACTION") value = action;
            else if (t.key == "SUBSYSTEM") value = dev.subsystem;
            else if (t.key == "KERNEL") value = dev.kernel;
            else if (t.key == "ENV") value = o.env.count(t.arg) ? o.env.at(t.arg) : "";
            else if (t.key == "ATTR") value = dev.attrs.count(t.arg) ? dev.attrs.at(t.arg) : "";
            else return true;  // the parents' keys, below
            return glob_match(t.value, value) == (t.op == "==");
        };
        // SUBSYSTEMS, KERNELS and ATTRS must all hold on one device: this one or a parent.
        auto parent_match = [&](const device& d) {
            for (const token& t : r.tokens) {
                if (t.op != "==" && t.op != "!=") continue;
                std::string value;
                if (t.key == "SUBSYSTEMS") value = d.subsystem;
                else if (t.key == "KERNELS") value = d.kernel;
                else if (t.key == "ATTRS") {
                    if (!d.attrs.count(t.arg)) return false;
                    value = d.attrs.at(t.arg);
                } else continue;
                if (glob_match(t.value, value) != (t.op == "==")) return false;
            }
            return true;
        };
        bool matched = true;
        for (const token& t : r.tokens)
            if ((t.op == "==" || t.op == "!=") && !own_match(t)) matched = false;
        bool chain = false;
        for (const device* d = &dev; d && !chain; d = d->parent) chain = parent_match(*d);
        if (!matched || !chain) continue;
        for (const token& t : r.tokens) {
            if (t.key == "ENV" && t.op == "=") o.env[t.arg] = t.value;
            if (t.key == "TAG") o.tags.insert(t.value);
            if (t.key == "GOTO") skip_to = t.value;
        }
    }
    EXPECT_TRUE(skip_to.empty()) << "GOTO to a missing LABEL " << skip_to;
    return o;
}

std::string hex4(int v)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);  // as sysfs writes idVendor and idProduct
    return text;
}

// A board as the kernel shows it: the USB device, an interface, and below it either a tty (a
// serial board) or a HID device with its hidraw node.
struct board {
    device usb, interface, hid, tty, hidraw;
    board(int vid, int pid)
    {
        usb = {"usb", "usb_device", "1-2.3", {{"idVendor", hex4(vid)}, {"idProduct", hex4(pid)}}};
        interface = {"usb", "usb_interface", "1-2.3:1.0", {{"bInterfaceNumber", "00"}}, &usb};
        tty = {"tty", "", "ttyACM0", {}, &interface};
        hid = {"hid", "", "0003:16C0:0486.0001", {}, &interface};
        hidraw = {"hidraw", "", "hidraw0", {}, &hid};
    }
};

const char* const rules_file = QUIBEX_UDEV_RULES;

TEST(UdevRules, EveryLineParsesWithKnownKeysAndTheirOperators)
{
    std::vector<rule> rules = read_rules(rules_file);
    EXPECT_GE(rules.size(), 3u);
    EXPECT_FALSE(testing::Test::HasFailure());
}

TEST(UdevRules, TheSeatsUserGetsEveryKnownBoardAndModemManagerLeavesItsSerialPortAlone)
{
    std::vector<rule> rules = read_rules(rules_file);
    int known = 0;
    for (int pid = 0; pid <= 0x0FFF; pid++) {  // no glob of the rules reaches further
        bool quibex = is_quibex_usb_id(QUIBEX_VID, pid) ||
                      std::strcmp(usb_type_name(QUIBEX_VID, pid, 0), "Unknown") != 0;
        // The widest product range any identity rule reads (the board codes'); beyond it no
        // device of the vendor is a board.
        bool beyond = pid < QUIBEX_PID_FIRST || pid > 0x04DF;
        if (!quibex && !beyond) continue;
        known += quibex;
        board b(QUIBEX_VID, pid);
        for (const device* node : {&b.usb, &b.tty, &b.hidraw}) {
            outcome o = run_rules(rules, "add", *node);
            EXPECT_EQ(o.tags.count("uaccess"), quibex ? 1u : 0u) << hex4(pid) << " " << node->subsystem;
            bool modem_port = node != &b.hidraw;  // ModemManager probes USB devices and ttys
            EXPECT_EQ(o.env.count("ID_MM_DEVICE_IGNORE") ? o.env.at("ID_MM_DEVICE_IGNORE") : "",
                      quibex && modem_port ? "1" : "")
                << hex4(pid) << " " << node->subsystem;
        }
        if (testing::Test::HasFailure()) return;
    }
    EXPECT_GT(known, 90);  // the range 0474 to 04d7 and the table's rows beyond it
}

TEST(UdevRules, OtherVendorsInterfacesAndRemoveEventsAreLeftAlone)
{
    std::vector<rule> rules = read_rules(rules_file);
    board other(0x16C1, 0x0483), serial(QUIBEX_VID, 0x0483);
    struct {
        const char* what;
        const char* action;
        const device* node;
    } cases[] = {
        {"another vendor's serial port", "add", &other.tty},
        {"another vendor's HID node", "add", &other.hidraw},
        {"a board's interface (no node)", "add", &serial.interface},
        {"a board's tty going away", "remove", &serial.tty},
    };
    for (const auto& c : cases) {
        outcome o = run_rules(rules, c.action, *c.node);
        EXPECT_TRUE(o.tags.empty()) << c.what;
        EXPECT_EQ(o.env.count("ID_MM_DEVICE_IGNORE"), 0u) << c.what;
    }
    // The same board's tty on "change" (as after a rebind) keeps its access.
    EXPECT_EQ(run_rules(rules, "change", serial.tty).tags.count("uaccess"), 1u);
}

}  // namespace
