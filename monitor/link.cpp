// The TCP link to the monitor's client: one thread sends rx_ring's board bytes to it, one puts
// what it sends into tx_ring. The main loop stays the port's only user, as in quibex_serialmon.
#include "monitor.h"

#include "platform/net.h"
#include "platform/thread.h"
#include "runtime/run_log.h"
#include "serialcore/rings.h"

#include <atomic>

static net_socket link_socket = -1;
static platform_thread* sender = nullptr;
static platform_thread* receiver = nullptr;
static platform_event* ended_event = nullptr;
static std::atomic<int> stopping{0};
static std::atomic<int> broken{0};

// The link ends by itself: said once, to the main loop.
static void link_ended(const char* why)
{
    if (stopping) return;
    log_echo("link: %s\n", why);
    if (!broken.exchange(1)) event_set(ended_event);
}

static void link_sender(void*)
{
    while (!stopping) {
        unsigned char* span;
        int waiting = rx_ring_readable(&span);
        if (waiting < 1) {
            event_wait(rx_ring.data_event, LINK_IDLE_WAIT_MS);
            continue;
        }
        int piece = waiting < LINK_PIECE_MAX ? waiting : LINK_PIECE_MAX;
        // A client that stops reading must not hold CLOSE in a blocked send: once a whole piece
        // waits (the client may be falling behind), send only when the socket takes it. Smaller
        // pieces go at once, so a trickle of reports costs no extra call.
        int ready = piece < LINK_PIECE_MAX ? 1 : net_wait_writable(link_socket, LINK_IDLE_WAIT_MS);
        if (ready == 0) continue;
        int sent = ready < 0 ? -1 : net_send(link_socket, span, piece);
        if (sent <= 0) {
            link_ended("send failed");
            return;
        }
        rx_ring_consume(sent);
    }
}

static void link_receiver(void*)
{
    while (!stopping) {
        unsigned char* span;
        int room = tx_ring_writable(&span);
        if (room < 1) {
            // Full: the main loop writes some of it to the board first.
            event_wait(tx_ring.space_event, LINK_IDLE_WAIT_MS);
            continue;
        }
        // A receive only once bytes or the end wait: a shutdown from another thread does not
        // end a receive that is blocked on every system.
        int ready = net_wait_readable(link_socket, LINK_IDLE_WAIT_MS);
        if (ready == 0) continue;
        int got = ready < 0 ? -1 : net_recv(link_socket, span, room < LINK_PIECE_MAX ? room : LINK_PIECE_MAX);
        if (got <= 0) {
            link_ended(got == 0 ? "closed by the client" : "receive failed");
            return;
        }
        tx_ring_commit(got);
    }
}

int link_init(void)
{
    ended_event = event_create(0, 0);
    return ended_event != nullptr;
}

int link_open(int port)
{
    net_socket s = net_tcp_socket();
    if (s < 0) return 0;
    if (!net_connect_loopback(s, port)) {
        net_close(s);
        return 0;
    }
    // A board's bytes reach the client as they come; a reply to a keystroke waits for nothing.
    net_no_delay(s);
    link_socket = s;
    stopping = 0;
    broken = 0;
    event_reset(ended_event);
    sender = thread_start(link_sender, nullptr);
    receiver = sender ? thread_start(link_receiver, nullptr) : nullptr;
    if (!receiver) {
        link_close();
        return 0;
    }
    return 1;
}

void link_close(void)
{
    if (link_socket < 0) return;
    stopping = 1;
    // The receiver leaves its recv on the shutdown, the sender its wait on the wake-up.
    net_shutdown(link_socket);
    event_set(rx_ring.data_event);
    event_set(tx_ring.space_event);
    if (sender) thread_join(sender);
    if (receiver) thread_join(receiver);
    sender = receiver = nullptr;
    net_close(link_socket);
    link_socket = -1;
}

int link_is_open(void) { return link_socket >= 0; }
int link_broken(void) { return broken; }
platform_event* link_event(void) { return ended_event; }
