// usb/devtree_walk.h - reading the device tree: the bound entry points, location texts, the
// node lists of a device and the verbose dump of a subtree.
#pragma once

#include "usb_registry.h"

extern int query_bootloader_code;
extern int have_get_property;  // CM_Get_DevNode_Registry_PropertyW was found
extern int have_open_key;      // CM_Open_DevNode_Key was found

// Every walk of the tree is bounded, so a tree call that claims success with a made-up or
// unchanged answer (a node that is its own child, sibling or parent) cannot make it run away.
enum {
    DEVTREE_WALK_NODES = 1024, // nodes one collection or dump visits, stored or not
    DEVTREE_WALK_DEPTH = 32,   // levels below the start that a dump descends
    // Levels above the device that a location walk climbs: each adds at least "/0", so a
    // longer chain could never fit in the text.
    DEVTREE_WALK_UP = USB_LOC_SIZE / 2,
};

// The location text of a node into a zero-filled buffer of USB_LOC_SIZE bytes: its length,
// or 0 when some node on the way up cannot be read or no anchor is met.
int usb_location(devnode node, char* buffer);
// Appends the node and its descendants, pre-order, to the record's lists (at most 80).
void collect_devinst_list(usb_device* rec, devnode node);
// One line per node of the subtree, straight to standard error.
void dump_devnode_tree(devnode node, int indent);
