// usb/id_text.h - parsers for the identifier texts the device tree hands out: class GUID texts
// and "vid_"/"pid_"/"rev_"/"&mi_" fields, and short names of the setup classes.
#pragma once

#include "platform/guid.h"

#include <cstddef>
#include <cstdint>

int guid_equal(const platform_guid& a, const platform_guid& b);

extern const platform_guid GUID_CLASS_USB;          // {36FC9E60-C465-11CF-8056-444553540000}
extern const platform_guid GUID_IFACE_USB_DEVICE;   // {A5DCBF10-6530-11D2-901F-00C04FB951ED}
extern const platform_guid GUID_CLASS_PORTS;        // {4D36E978-E325-11CE-BFC1-08002BE10318}
extern const platform_guid GUID_CLASS_SYSTEM;       // {4D36E97D-E325-11CE-BFC1-08002BE10318}
extern const platform_guid GUID_CLASS_COMPUTER;     // {4D36E966-E325-11CE-BFC1-08002BE10318}

// Parses a wide (16-bit unit) GUID text, braces optional. 1 and the GUID, or 0, a log line
// and an all-zero GUID.
int string2guid(const uint16_t* text, platform_guid* out);
// The class name, or the braced GUID text in a static buffer that the next call overwrites.
const char* classguid_name(const platform_guid& g);
// 1 when the text holds the key (case ignored) directly followed by exactly n hex digits.
int find_hex_field(const char* text, const char* key, uint32_t* value, int n, const char** after);
// 1 and the value when the first n characters are hex digits; 0, value untouched, otherwise.
int parse_hex_digits(const char* text, uint32_t* value, int n);
// The number of hex digits at the start of the text.
int hex_run_length(const char* text);

// A board's identity from its device interface path and its hardware id text: the product id
// in the path, with the serial text after the "#" that follows it (kept only when all hex
// digits, cut to serial_size - 1, else empty), and the vendor, product and release fields of
// the hardware id, which must be Quibex's vendor and the path's product. 1 when all are there.
int board_identity_from_ids(const char* path, const char* hwid, uint32_t* pid, uint32_t* rev,
                            char* serial, size_t serial_size);
// The location-information text as the registry keeps it in info (size bytes): cut to the
// field, blanks made '_'; "USB_Device" when the property could not be read.
void location_info_text(char* info, size_t size, int read);
