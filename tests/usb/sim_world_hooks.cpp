// The registry's hooks for its tests: every call is recorded.
#include "sim_world.h"

std::vector<hook_call> hook_calls;
void (*on_usb_add)(usb_device* rec) = nullptr;

void usb_add(usb_device* rec)
{
    hook_calls.push_back({"add", rec, rec->loc, rec->port});
    if (on_usb_add) on_usb_add(rec);
}

void usb_remove(usb_device* rec)
{
    hook_calls.push_back({"remove", rec, rec->loc, rec->port});
}
