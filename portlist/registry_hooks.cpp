// The registry's hooks of the board-reporting programs: each announcement or removal becomes
// an entry change, stamped with the performance counter.
#include "port_list.h"

#include "../platform/clock.h"
#include "../usb/usb_registry.h"

static port_device device_of(const usb_device* rec)
{
    return port_device{rec->loc, rec->port, (unsigned)rec->vid, (unsigned)rec->pid, (unsigned)rec->ver,
                       (int)rec->board_code, (uint32_t)rec->serial_number};
}

void usb_add(usb_device* rec)
{
    port_add(device_of(rec), perf_counter());
}

void usb_remove(usb_device* rec)
{
    port_remove(rec->loc, perf_counter());
}
