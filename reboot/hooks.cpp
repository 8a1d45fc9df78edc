// The registry's hooks in quibex_reboot: its one scan fills the board table.
#include "reboot.h"

#include "../usb/usb_registry.h"

void usb_add(usb_device* rec) { board_table_add(rec); }
void usb_remove(usb_device* rec) { board_table_remove(rec); }
