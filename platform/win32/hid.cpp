// HID requests on an open interface: attributes, capabilities from the preparsed data, and
// feature reports (hid).
#include "../hid.h"

#include "device_file_win32.h"

#include <windows.h>
#include <cstring>
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}


// The outputs are written only on success. Size has to be filled in before the call, as the HID
// library checks the structure by it.
int hid_get_attributes(device_file* f, unsigned* vid, unsigned* pid, unsigned* version)
{
    HIDD_ATTRIBUTES a;
    std::memset(&a, 0, sizeof a);
    a.Size = sizeof a;
    if (!HidD_GetAttributes(handle_of(f), &a)) return 0;
    *vid = a.VendorID;
    *pid = a.ProductID;
    *version = a.VersionNumber;
    return 1;
}

// Fetches the preparsed data, reads the capabilities from it and hands out the top-level usage
// page and usage.
int hid_get_caps(device_file* f, unsigned* usage_page, unsigned* usage)
{
    PHIDP_PREPARSED_DATA data = NULL;
    if (!HidD_GetPreparsedData(handle_of(f), &data)) return 0;
    HIDP_CAPS caps;
    std::memset(&caps, 0, sizeof caps);
    NTSTATUS status = HidP_GetCaps(data, &caps);
    // Freed before the status is tested, so the failure path releases it too.
    HidD_FreePreparsedData(data);
    if (status != HIDP_STATUS_SUCCESS) return 0;
    *usage_page = caps.UsagePage;
    *usage = caps.Usage;
    return 1;
}

int hid_set_feature(device_file* f, const unsigned char* report, unsigned length)
{
    // The cast only drops const to fit the library's parameter type.
    return HidD_SetFeature(handle_of(f), (PVOID)report, length) ? 1 : 0;
}
