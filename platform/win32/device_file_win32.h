// Inside the win32 platform: an open device file, shared by the files of its areas
// (transfers, HID requests, COM configuration).
#pragma once

#include <windows.h>

struct device_overlapped;

struct device_file {
    HANDLE handle;
    device_overlapped* started; // records transfers were started with, linked through next
};

inline HANDLE handle_of(device_file* f) { return f->handle; }
