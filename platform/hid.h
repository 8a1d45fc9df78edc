// platform/hid.h - requests to an open HID interface (hid). The interface is opened with
// device_open (device_file.h); input and output reports are its reads and writes.
#pragma once

#include "device_file.h"

// HidD_GetAttributes with a HIDD_ATTRIBUTES of Size 12: vendor id, product id, version.
// 1 on success.
int hid_get_attributes(device_file* f, unsigned* vid, unsigned* pid, unsigned* version);

// HidD_GetPreparsedData, HidP_GetCaps, HidD_FreePreparsedData: the top-level collection's usage
// page and usage. 1 when the preparsed data was had and HidP_GetCaps gave HIDP_STATUS_SUCCESS.
int hid_get_caps(device_file* f, unsigned* usage_page, unsigned* usage);

// HidD_SetFeature (f, report, length): report[0] is the report number. 1 on success.
int hid_set_feature(device_file* f, const unsigned char* report, unsigned length);
