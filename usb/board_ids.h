// usb/board_ids.h - what a board's USB identity means: personality, serial channel, model and
// serial number. Pure functions; the texts they return are constants.
#pragma once

#include <cstdint>

enum {
    QUIBEX_VID = 0x16C0,
    QUIBEX_PID_FIRST = 0x0474,
    QUIBEX_PID_LAST = 0x04D7,
    BOOTLOADER_PID = 0x0478,
};

int is_quibex_usb_id(int vid, int pid);
const char* usb_type_name(int vid, int pid, int ver);
int emulated_serial_interface(int vid, int pid);
int board_code_from_bcd(int vid, int pid, int ver);
const char* board_name(int code);
uint32_t serial_number_value(const char* text, int vid, int pid);
