// quibex_reboot's run: one scan, then either one direct request ("-s") or the Loader
// conversation, with requests to the boards one at a time until the Loader sees one online.
#include "reboot.h"

#include "../runtime/loader_link.h"
#include "../runtime/loader_status.h"
#include "../runtime/run_log.h"
#include "../runtime/support_notice.h"
#include "../runtime/tool.h"
#include "../usb/usb_registry.h"

#include <cstdio>
#include <cstdlib>

enum {
    MIN_MAJOR = 1,
    MIN_MINOR = 42,
    AUTO_ON_WAIT_MS = 9000,
    STATUS_PAUSE_MS = 100,
    READS_PER_BOARD = 41,   // read numbers 0 to 40
    READS_AFTER_LAST = 50,  // read numbers 0 to 49
};

// This tool's wording of the support notice, printed without a line end.
static const char support_notice[] =
    "This error should never happen.  Please report this to " QUIBEX_SUPPORT_ADDRESS
    ".  In Quibex Loader, click Help > Verbose Info, then click Log > Save As and attach the log file "
    "to your message.  The log info is essential for any hope of figuring out what went wrong here!";

// Closing standard error lets a parent relaying it see its end at once.
[[noreturn]] static void end_process(int status)
{
    std::fflush(stderr);
    std::fclose(stderr);
    std::exit(status);
}

void reboot_finish(int status)
{
    loader_close();
    loader_upload_log_and_close();
    end_process(status);
}

// A failure stored in the log and printed with the support notice.
[[noreturn]] static void never_happens(const char* text)
{
    log_printf("%s", text);
    std::fputs(text, stderr);
    std::fputs(support_notice, stderr);
    reboot_finish(1);
}

// A reply other than "Ok", told in the same words on standard error and in the log.
static void expect_ok(const char* failure)
{
    if (loader_read_ok()) return;
    std::fputs(failure, stderr);
    log_printf("%s", failure);
    reboot_finish(1);
}

static void check_loader(void)
{
    log_echo("found Quibex Loader, version %s\n", loader_version_text());
    if (!loader_version_at_least(MIN_MAJOR, MIN_MINOR)) {
        log_printf("Please upgrade Quibex Loader application.  ");
        log_printf("Found version %s, but the minimum ", loader_version_text());
        log_printf("required is %d.%02d.\n", MIN_MAJOR, MIN_MINOR);
        std::fprintf(stderr, "Found Quibex Loader version %s, but the minimum ", loader_version_text());
        std::fprintf(stderr, "required is %d.%02d.\n", MIN_MAJOR, MIN_MINOR);
        std::fputs("Please use File > Quit in Quibex Loader.  The new version\n", stderr);
        std::fputs("will open automatically on your next Verify or Upload\n", stderr);
        reboot_finish(1);
    }
    loader_send("show:arduino_attempt_reboot\n");
    expect_ok("Quibex Loader error responding to show message (r)\n");
    loader_send_comment("quibex_reboot");
    expect_ok("Quibex Loader error responding to comment (r)\n");
    if (!loader_wait_idle()) {
        static const char busy[] = "Quibex Loader is currently busy with another operation (r).  ";
        log_printf("%s", busy);
        std::fputs(busy, stderr);
        std::fputs("Please try again in a few seconds, or restart Quibex Loader.\n", stderr);
        reboot_finish(1);
    }
    if (!loader_readable()) never_happens("Quibex Loader is unable to read your compiled sketch (r)  ");
}

static const char auto_mode_failed[] = "Unable to configure Quibex Loader to Auto mode!  ";

static int send_auto_on(void)
{
    log_echo("send: auto:on\n");
    loader_send("auto:on\n");
    loader_set_ok_timeout(AUTO_ON_WAIT_MS);
    return loader_read_ok();
}

// A board already online at the Loader: automatic mode switched off and on again re-arms it.
[[noreturn]] static void rearm_automatic_mode(void)
{
    if (loader_auto()) {
        log_echo("send: auto:off\n");
        loader_send("auto:off\n");
        if (!loader_read_ok()) never_happens("Unable to shut off Quibex Loader auto mode.  ");
    }
    if (!send_auto_on()) never_happens(auto_mode_failed);
    loader_close();
    std::fputs(" ", stderr);
    reboot_finish(0);
}

[[noreturn]] static void gave_up(void)
{
    std::fputs("Quibex did not respond to a USB-based request to enter program mode.\n", stderr);
    std::fputs("Please press the PROGRAM MODE BUTTON on your Quibex to upload your sketch.\n", stderr);
    log_printf("Quibex did not respond to a USB-based request to automatically reboot.");
    loader_upload_log_and_close();
    loader_close();
    end_process(1);
}

// One request at a time; each board gets its share of status reads before the next is tried.
[[noreturn]] static void reboot_until_online(void)
{
    if (!loader_auto() && !send_auto_on()) {
        std::fputs(auto_mode_failed, stderr);
        std::fputs(support_notice, stderr);
        reboot_finish(1);
    }
    unsigned base = loader_online_count();
    reboot_next_board();
    for (int n = 0;;) {
        loader_wait_idle();  // refreshes the status block, busy or not
        log_echo("status read, retry %d\n", n);
        if (loader_online_count() > base) {
            log_echo("Success\n");
            reboot_finish(0);
        }
        ++n;
        sleep_ms(STATUS_PAUSE_MS);
        if (n < READS_PER_BOARD) continue;
        if (boards_left() > 0) {
            n = 0;
            reboot_next_board();
            continue;
        }
        if (n < READS_AFTER_LAST) continue;
        gave_up();
    }
}

int reboot_main(int argc, char** argv)
{
    tool_begin("reboot");
    reboot_read_args(argc, argv);
    reboot_choose_selection();

    board_table_clear();
    usb_require_devices();
    usb_registry_init(0);
    update_usb_device(0);

    if (direct_only) {
        if (board_table_used == 0 && !only_location) {
            // Nothing was asked of any board: not a success. (With a selected location the
            // request below ends the run itself, and uploads the log.)
            std::fputs("No Quibex boards were found on any USB ports on your computer.\n", stderr);
            std::fputs("Please press the PROGRAM MODE BUTTON on your Quibex to upload your sketch.\n", stderr);
            std::fflush(stderr);
            return 1;
        }
        reboot_next_board();
        return 0;
    }
    if (board_table_used > 1 && !only_location) {
        std::fprintf(stderr, "Found %d Quibex boards, but using auto-search to find board for upload.\n",
                     board_table_used);
        std::fputs("Please use Tools > Ports(Quibex) to select the specific board.\n", stderr);
        std::fflush(stderr);
    }
    if (!loader_open()) {
        std::fputs("Unable find Quibex Loader.  (r)  ", stderr);
        std::fputs("Is the Quibex Loader application running?\n", stderr);
        std::fputs("Is a firewall (eg, ZoneAlarm) blocking localhost communication?\n", stderr);
        reboot_finish(1);
    }
    if (board_table_used == 0) {
        std::fputs("No Quibex boards were found on any USB ports of your computer.\n", stderr);
        std::fputs("Please press the PROGRAM MODE BUTTON on your Quibex to upload your sketch.\n", stderr);
        std::fflush(stderr);
        reboot_finish(1);
    }
    check_loader();
    if (loader_online()) rearm_automatic_mode();
    reboot_until_online();
}
