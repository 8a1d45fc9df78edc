/*
 * Carries out the steps of the check: each states what it expects, runs one or more programs,
 * waits on what they write, stops them, shows what was seen and gives one verdict. The location
 * found by discovery is what the serial monitor and reboot steps work on, and without it they
 * report SKIP. Waiting means parsing a program's whole output again and looking from a given event
 * index onward. Those indexes stay valid between looks because the output only grows at its end,
 * and they put the events in order of time.
 */
#include "check.h"

#include "platform/net.h"

namespace {

// The longest the check waits for anything: a program to start and show the board or end, the
// person to unplug or replug it. Each wait ends as soon as what it waits for has happened; the
// texts below say "60 s".
const int LIMIT_MS = 60000;
const int BOOTLOADER = 0x0478;

// Fills the digits from the right, so 0x0478 gives "0478" with its leading zero. The result is
// compared as text with a document's product id, so width and upper case matter.
std::string hex4(int v)
{
    const char* digits = "0123456789ABCDEF";
    std::string s(4, '0');
    for (int i = 3; i >= 0; --i, v >>= 4) s[i] = digits[v & 15];
    return s;
}

// Without a blank, find gives npos and substr returns the whole text.
std::string first_word(const std::string& text) { return text.substr(0, text.find(' ')); }

std::string describe(const port_event& e)
{
    return e.add ? "add " + e.address + " " + e.label + " (product " + e.product_id + ")" : "remove " + e.address;
}

std::string describe_from(const std::vector<port_event>& events, size_t from)
{
    std::string text;
    for (size_t i = from; i < events.size(); ++i) text += describe(events[i]) + "\n";
    return text;
}

// The first event at or after from that matches, or -1.
template <class Match> int find_event(const std::vector<port_event>& events, size_t from, Match match)
{
    for (size_t i = from; i < events.size(); ++i)
        if (match(events[i])) return (int)i;
    return -1;
}

std::string status_text(const tool_run& run)
{
    // ended is set only for a program that exited by itself; for a stopped one exit_status holds
    // no result.
    if (!run.ended) return "it was stopped";
    return "exit status " + std::to_string(run.exit_status);
}

// Waits for an event of the location after from that matches; its index or -1.
template <class Match>
int await_event(tool_run& ports, const std::string& location, size_t from, Match match, int timeout_ms)
{
    // Stays -1 on a timeout, and also when the program ends early, because tool_wait_for then
    // takes one last look and gives up before timeout_ms.
    int found = -1;
    tool_wait_for(ports, [&] {
        found = find_event(port_events(tool_out(ports)), from,
                           [&](const port_event& e) { return e.address == location && match(e); });
        return found >= 0;
    }, timeout_ms);
    return found;
}

}  // namespace

bool check_list_mode(const check_setup& setup, list_line* board)
{
    const char* name = "list mode";
    step(name + std::string(": quibex_ports -L"),
         "one line \"<location> <port> (<board>) <type>\" for the one board, the location being the "
         "location information of its USB port (such as Port_#0001.Hub_#0001); exit status 0");
    tool_run run;
    bool started = tool_start(run, setup, "quibex_ports.exe", "-L");
    // The condition never holds, so this waits for the program's end or the limit. After a failed
    // start there is no child, tool_poll_end returns true and the wait is over at once.
    tool_wait_for(run, [] { return false; }, LIMIT_MS);
    tool_stop(run);
    const std::string out = tool_out(run);
    saw("standard output", out);
    saw("standard error", tool_err(run));
    say("saw: " + (started ? status_text(run) : "it did not start"));
    std::vector<std::string> lines = text_lines(out);
    // The line is parsed only when it is the single one, and board is filled here even if a later
    // test fails the step.
    bool shaped = lines.size() == 1 && parse_list_line(lines[0], board);
    // The tests go from the basic cause to the detail: exit_status means something only once the
    // program has ended, and board->location only once the line was parsed.
    if (!started) verdict(name, "FAIL", "quibex_ports.exe did not start");
    else if (!run.ended) verdict(name, "FAIL", "it did not end within 60 s");
    else if (lines.empty()) verdict(name, "FAIL", "no board listed: is it plugged in and running a sketch?");
    else if (lines.size() > 1) verdict(name, "FAIL", std::to_string(lines.size()) + " lines: plug in exactly one board");
    else if (run.exit_status != 0) verdict(name, "FAIL", status_text(run));
    else if (!shaped) verdict(name, "FAIL", "the line is not \"<location> <port> (<board>) <type>\"");
    else if (board->location.compare(0, 4, "usb:") == 0)
        verdict(name, "FAIL", "list mode gives the location information, not the usb: location");
    else {
        verdict(name, "PASS");
        say("the board: " + board->label + " at " + board->location);
        return true;
    }
    return false;
}

std::string check_discovery(const check_setup& setup, const std::string& port)
{
    const char* name = "discovery";
    step(name + std::string(": quibex_ports -J2"),
         "an \"add\" document for the board at its USB location (usb:...); after you unplug it a \"remove\" "
         "document for that location, and after you plug it back in an \"add\" document for it again");
    tool_run ports;
    if (!tool_start(ports, setup, "quibex_ports.exe", "-J2")) {
        verdict(name, "FAIL", "quibex_ports.exe did not start");
        return "";
    }
    // The board: the one the list showed (same port), or the only one discovery shows.
    std::string location, why;
    // A label such as "COM3 (My Board) HID" matches port "COM3" by its first word. With an empty
    // port, an add document from whichever board is accepted.
    tool_wait_for(ports, [&] {
        std::vector<port_event> events = port_events(tool_out(ports));
        for (const port_event& e : events)
            if (e.add && (port.empty() || first_word(e.label) == port)) location = e.address;
        return !location.empty();
    }, LIMIT_MS);
    int removed = -1, back = -1;
    if (location.empty()) {
        why = port.empty() ? "no add document within 60 s" : "no add document for " + port + " within 60 s";
    } else {
        say("the board's location: " + location);
        say("");
        say(">>> Unplug the board now, and leave it out until the check asks for it (it waits up to 60 s).");
        // The search may start at event 0, as it asks for a remove document and so passes over the
        // add that gave the location.
        removed = await_event(ports, location, 0, [](const port_event& e) { return !e.add; }, LIMIT_MS);
        if (removed < 0) {
            why = "no remove document within 60 s of the prompt to unplug";
        } else {
            say(">>> Plug it back in now, into the same socket (the check waits up to 60 s).");
            // Starting after the remove keeps the first add from counting as the replug: with add,
            // remove, add at 0, 1, 2, removed is 1 and back becomes 2.
            back = await_event(ports, location, removed + 1, [](const port_event& e) { return e.add; }, LIMIT_MS);
            if (back < 0) why = "no add document within 60 s of the prompt to plug it back in";
        }
    }
    // Discovery is meant to run until stopped, so an end seen before tool_stop is a failure.
    bool ended = tool_poll_end(ports);
    tool_stop(ports);
    saw("events", describe_from(port_events(tool_out(ports)), 0));
    saw("standard error", tool_err(ports));
    // Tested before why, because an early end cuts the waits short and a text about 60 s would
    // then mislead.
    if (ended) verdict(name, "FAIL", "it ended by itself with " + status_text(ports));
    else if (!why.empty()) verdict(name, "FAIL", why);
    else if (location.compare(0, 4, "usb:") != 0) verdict(name, "FAIL", "the location does not start with usb:");
    else verdict(name, "PASS");
    // Returned even when the verdict is FAIL, so a missed replug does not keep the later steps
    // from running.
    return location;
}

void check_serial_monitor(const check_setup& setup, const std::string& location)
{
    const char* name = "serial monitor";
    step(name + (": quibex_serialmon " + location),
         "\"Opened <port> <type>\" on standard error within 60 s, whatever the sketch prints on standard "
         "output, and still running 5 s later (it is stopped then)");
    if (location.empty()) {
        verdict(name, "SKIP", "no location for the board: discovery showed none");
        return;
    }
    tool_run mon;
    // The quotes keep the location one argument, and the last argument gives the monitor a
    // standard input that stays open while it is watched.
    if (!tool_start(mon, setup, "quibex_serialmon.exe", "\"" + location + "\"", true)) {
        verdict(name, "FAIL", "quibex_serialmon.exe did not start");
        return;
    }
    auto opened = [&] {
        const std::string err = tool_err(mon);
        // Accepts the word only at the start of a line, either the first or one after a line feed,
        // so a message that merely contains it does not count.
        return err.compare(0, 7, "Opened ") == 0 || err.find("\nOpened ") != std::string::npos;
    };
    bool open = tool_wait_for(mon, opened, LIMIT_MS);
    // Uses the full 5 s unless the monitor ends sooner, which the poll below then reports.
    if (open) tool_wait_for(mon, [] { return false; }, 5000);
    bool ended = tool_poll_end(mon);
    tool_stop(mon);
    const std::string out = tool_out(mon);
    saw("standard error", tool_err(mon));
    say("saw: " + std::to_string(out.size()) + " characters on standard output");
    // A talkative sketch would flood the report, so 1000 characters are shown as the first 300 and
    // " ..."; the full count is given above.
    saw("standard output (start)", out.size() > 300 ? out.substr(0, 300) + " ..." : out);
    if (ended) verdict(name, "FAIL", "it ended by itself with " + status_text(mon));
    else if (!open) verdict(name, "FAIL", "the port was not opened within 60 s");
    else verdict(name, "PASS");
}

void check_reboot(const check_setup& setup, const std::string& location)
{
    const char* name = "reboot";
    step(name + (": quibex_reboot -v -port=" + location + " -portprotocol=Quibex"),
         "the Quibex Loader running (start quibex.exe first); exit status 0, and quibex_ports -J2, running "
         "meanwhile, shows the board at its location in its bootloader (product " + hex4(BOOTLOADER) +
             "); then the board back once the Loader has programmed it or it has been reset");
    if (location.empty()) {
        verdict(name, "SKIP", "no location for the board: discovery showed none");
        return;
    }
    int loader = 0;
    // If the network cannot be started, loader stays 0 and the step is skipped like one without a
    // Loader.
    if (net_startup()) {
        for (int port : {3149, 25981, 6837}) {
            net_socket s = net_tcp_socket();
            if (s < 0) continue;
            // A connection that succeeds is proof enough; it is closed without sending anything,
            // and the first port that answers ends the search.
            bool listening = net_connect_loopback(s, port);
            net_close(s);
            if (listening) {
                loader = port;
                break;
            }
        }
    }
    say("saw: a Loader listening on 127.0.0.1: " +
        (loader ? "port " + std::to_string(loader) : std::string("none (ports 3149, 25981, 6837)")));
    if (!loader) {
        verdict(name, "SKIP", "no Quibex Loader answers: start it and run the check again");
        return;
    }
    tool_run ports, reb;
    if (!tool_start(ports, setup, "quibex_ports.exe", "-J2")) {
        verdict(name, "FAIL", "quibex_ports.exe did not start");
        return;
    }
    // The watcher has to show the board before the reboot is asked for, so that later events can
    // be told from its first listing.
    int shown = await_event(ports, location, 0, [](const port_event& e) { return e.add; }, LIMIT_MS);
    int in_bootloader = -1, back = -1;
    bool rebooted = false;
    if (shown >= 0) {
        rebooted = tool_start(reb, setup, "quibex_reboot.exe", "-v \"-port=" + location + "\" -portprotocol=Quibex");
        if (rebooted) tool_wait_for(reb, [] { return false; }, LIMIT_MS);
        // Does nothing when the program did not start, since there is no child then.
        tool_stop(reb);
        const std::string bootloader = hex4(BOOTLOADER);
        // A failed reboot has failed already; what the watcher saw so far is shown.
        if (reb.ended && reb.exit_status == 0)
            in_bootloader = await_event(
                ports, location, shown + 1, [&](const port_event& e) { return e.add && e.product_id == bootloader; },
                LIMIT_MS);
        // For events add, remove, add with product 0478, remove, add, shown is 0, in_bootloader 2
        // and back 4. back only decides which message is shown below: a board still in its
        // bootloader does not fail the step.
        if (in_bootloader >= 0)
            back = await_event(ports, location, in_bootloader + 1,
                               [&](const port_event& e) { return e.add && e.product_id != bootloader; }, LIMIT_MS);
    }
    tool_stop(ports);
    // Read after the watcher was stopped, so it holds at least the events the indexes above were
    // taken from, and events[back] is in range.
    std::vector<port_event> events = port_events(tool_out(ports));
    if (rebooted) {
        saw("standard error", tool_err(reb));
        say("saw: " + status_text(reb) + (reb.ended ? "" : " after 60 s"));
    }
    saw("quibex_ports -J2 meanwhile", describe_from(events, 0));
    if (in_bootloader >= 0)
        say(back >= 0 ? "the board is back: " + events[back].label
                      : "the board is still in its bootloader after 60 s: program it from the Loader or reset it");
    // The earliest stage that failed gives the reason, as the stages after it were not tried and
    // still hold their starting values.
    if (shown < 0) verdict(name, "FAIL", "quibex_ports -J2 did not show the board within 60 s");
    else if (!rebooted) verdict(name, "FAIL", "quibex_reboot.exe did not start");
    else if (!reb.ended || reb.exit_status != 0) verdict(name, "FAIL", status_text(reb));
    else if (in_bootloader < 0) verdict(name, "FAIL", "the board was never shown in its bootloader");
    else verdict(name, "PASS");
}
