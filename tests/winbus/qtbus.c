/* A root-enumerated test bus that presents simulated boards to the system's device manager:
 * device nodes with USB ids, COM ports answering the serial requests, and HID devices answering
 * the HID minidriver requests below the system's own HID function driver. Each node records in
 * its Enum key (values under Device Parameters) the tree place the control program gave it:
 * QtbusParent (the instance id of the node above), QtbusAddress, QtbusIndex (creation order)
 * and QtbusPresent.
 * A test artefact: built with the Windows build, never installed anywhere but a test prefix. */
#include <ntddk.h>
#include <ntddser.h>

#include "qtbus_ioctl.h"

/* The kernel's own formatting routines (exported by ntoskrnl). */
int __cdecl _snprintf(char*, size_t, const char*, ...);
int __cdecl _snwprintf(WCHAR*, size_t, const WCHAR*, ...);

/* The minidriver requests, as the Windows DDK defines them (the cross compiler's header has
 * other values). */
#define QT_HID_CTL(id) CTL_CODE(FILE_DEVICE_KEYBOARD, (id), METHOD_NEITHER, FILE_ANY_ACCESS)
/* With METHOD_NEITHER the request's buffer arrives in irp->UserBuffer, which is where hid_request
   and read_buffer look. The function number sits above the two method bits: number 1 gives
   0xB0007. */
#define QT_IOCTL_HID_GET_DEVICE_DESCRIPTOR QT_HID_CTL(0)
#define QT_IOCTL_HID_GET_REPORT_DESCRIPTOR QT_HID_CTL(1)
#define QT_IOCTL_HID_READ_REPORT QT_HID_CTL(2)
#define QT_IOCTL_HID_WRITE_REPORT QT_HID_CTL(3)
#define QT_IOCTL_HID_GET_STRING QT_HID_CTL(4)
#define QT_IOCTL_HID_ACTIVATE_DEVICE QT_HID_CTL(7)
#define QT_IOCTL_HID_DEACTIVATE_DEVICE QT_HID_CTL(8)
#define QT_IOCTL_HID_GET_DEVICE_ATTRIBUTES QT_HID_CTL(9)
/* Setting and getting a feature share function number 100 and differ in the method bits alone,
   0xB0191 against 0xB0192, so both the number and the method have to match. */
#define QT_IOCTL_HID_SET_FEATURE CTL_CODE(FILE_DEVICE_KEYBOARD, 100, METHOD_IN_DIRECT, FILE_ANY_ACCESS)
#define QT_IOCTL_HID_GET_FEATURE CTL_CODE(FILE_DEVICE_KEYBOARD, 100, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
#define QT_IOCTL_HID_SET_OUTPUT_REPORT CTL_CODE(FILE_DEVICE_KEYBOARD, 101, METHOD_IN_DIRECT, FILE_ANY_ACCESS)

/* The packet that UserBuffer points to for writes and features. The buffer may hold the report
   alone or a leading report number, which hid_request sorts out by length. */
typedef struct {
    PUCHAR buffer;
    ULONG length;
    UCHAR id;
} qt_xfer;

#pragma pack(push, 1)
/* Packed, because the layout is fixed at 9 bytes, the value sent in bLength. With normal alignment
   wReportLength would move to offset 8 and the size would become 10. */
typedef struct {
    UCHAR bLength, bDescriptorType;
    USHORT bcdHID;
    UCHAR bCountry, bNumDescriptors, bReportType;
    USHORT wReportLength;
} qt_hid_descriptor;
#pragma pack(pop)

/* Size must hold the size of the whole structure: 4 + 3 * 2 + 11 * 2 = 32 bytes, which hid_request
   fills in with sizeof. */
typedef struct {
    ULONG Size;
    USHORT VendorID, ProductID, VersionNumber, Reserved[11];
} qt_hid_attributes;

/* Node slots are not given back, so this bounds the different nodes added during the driver's
   life, not those plugged at one time. add_node refuses more. */
#define MAX_NODES 128
#define MAX_GROUPS 256
#define RING 8192
#define PENDING 4

/* A byte queue: head is the oldest byte, count the number held. With head 8190 and count 3 the
   bytes lie at 8190, 8191 and 0, and the next one goes to index 1. */
typedef struct {
    UCHAR bytes[RING];
    ULONG head, count;
} ring;

/* Two flags describe a node's passage. present without alive means a device object is still to be
   made; alive without present means the board has left and the system has yet to remove the
   object. The bus sets present, and the plug and play requests drive alive and started. */
typedef struct node {
    int used;
    int present;        /* on the bus as far as the bus says */
    int alive;          /* its PDO exists */
    int started;
    /* Copied from the control program by add_node, which forces the terminators, so the routines
       here can treat its texts as terminated strings. */
    qtbus_node desc;
    PDEVICE_OBJECT pdo;
    /* Holds a string to free while has_link is set, and nothing usable otherwise. */
    UNICODE_STRING usb_link;
    int has_link, dos_link;
    ring to_host;       /* what the board sends */
    ring from_host;     /* what the board received */
    /* Reads waiting for data, NULL where a slot is free. A slot is filled and cleared under the
       lock, and whoever clears it completes the request. */
    PIRP reads[PENDING];
    ULONG baud;
    int hid_reading;    /* the HID driver above has asked for a report since the node started */
    ULONG generation;   /* PDOs made for the node: each gets a name of its own, since the name of
                           a removed one may live on while the system still holds it */
    WCHAR name[48];
} node;

/* First member of fdo_ext too, so a dispatch routine can read is_fdo from any device of this
   driver before it knows which kind it has. */
typedef struct {
    int is_fdo;
    ULONG index;        /* PDOs: the node */
} common_ext;

/* lower is where requests are passed on to. pdo is the bus's own device object, the one the system
   wants named when the list of children changes. */
typedef struct {
    common_ext common;
    PDEVICE_OBJECT lower, pdo;
    UNICODE_STRING control_link;
} fdo_ext;

/* Guards the rings, the pending read slots and the event text. Requests are completed after it is
   released, because a completion may lead straight back into this driver. */
static KSPIN_LOCK lock;
/* A slot is neither moved nor reused for another node. Its index can therefore serve as the node's
   name in control requests, in device extensions and in QtbusIndex. */
static node nodes[MAX_NODES];
static ULONG node_count;
static PDEVICE_OBJECT bus_fdo;
/* What the control program wants for each group: which persona is active and whether the board is
   plugged. The nodes' present flags are derived from these two by update_presence. */
static ULONG group_persona[MAX_GROUPS];
static int group_plugged[MAX_GROUPS];
static char events[32768];
static ULONG events_len;

static const GUID control_guid = QTBUS_GUID_INIT;
/* The interface class of USB devices, under which programs list them. It is the {a5dcbf10-...} at
   the end of a device path. */
static const GUID usb_device_guid = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

/* Appends one line such as "baud node=2 value=9600". The log does not wrap: a line that no longer
   fits is dropped and the earlier ones stay. */
static void event(const char* text, ULONG index, ULONG value)
{
    char line[96];
    int n = _snprintf(line, sizeof line - 1, "%s node=%lu value=%lu\n", text, (unsigned long)index, (unsigned long)value);
    /* The result is negative when the line is longer than the buffer, and such a line is left out.
       The copy below uses n, so no terminator is needed. */
    if (n <= 0) return;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    if (events_len + (ULONG)n < sizeof events) {
        RtlCopyMemory(events + events_len, line, (SIZE_T)n);
        events_len += (ULONG)n;
    }
    KeReleaseSpinLock(&lock, irql);
}

/* Stores as many bytes as there is room for and returns that number. With 8190 held and 5 offered,
   2 are stored. Callers hold the lock. */
static ULONG ring_put(ring* r, const UCHAR* data, ULONG len)
{
    ULONG put = 0;
    while (put < len && r->count < RING) {
        r->bytes[(r->head + r->count) % RING] = data[put++];
        r->count++;
    }
    return put;
}

/* Removes up to len of the oldest bytes and returns how many there were, 0 for an empty ring.
   Callers hold the lock. */
static ULONG ring_take(ring* r, UCHAR* out, ULONG len)
{
    ULONG got = 0;
    while (got < len && r->count) {
        out[got++] = r->bytes[r->head];
        r->head = (r->head + 1) % RING;
        r->count--;
    }
    return got;
}

static ULONG wlen(const WCHAR* s)
{
    ULONG n = 0;
    while (s[n]) n++;
    return n;
}

/* A pool copy of a text, or of a '|'-separated list as a double-zero-terminated list. */
static WCHAR* pool_text(const WCHAR* s, int multi)
{
    /* Two extra characters leave room for both terminators: "A|B" as a list becomes A, 0, B, 0, 0.
       A plain text just carries one zero more than it needs. */
    ULONG n = wlen(s);
    WCHAR* out = ExAllocatePool(PagedPool, (n + 2) * sizeof(WCHAR));
    if (!out) return NULL;
    for (ULONG i = 0; i < n; i++) out[i] = multi && s[i] == L'|' ? 0 : s[i];
    out[n] = 0;
    out[n + 1] = 0;
    return out;
}

/* ---- the node's registry record ---- */

static HANDLE open_enum_key(node* n)
{
    /* Device id and instance id name the key the system itself made for the node. It is opened and
       not created, so before the system knows the node the result is NULL and the caller skips the
       record. */
    WCHAR path[600];
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attr;
    HANDLE key = NULL;
    _snwprintf(path, 599, L"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\%s\\%s",
               n->desc.device_id, n->desc.instance);
    path[599] = 0;
    RtlInitUnicodeString(&name, path);
    /* OBJ_KERNEL_HANDLE keeps the handle out of the table of whichever process happens to be
       running. The caller has to close it. */
    InitializeObjectAttributes(&attr, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attr))) return NULL;
    return key;
}

/* Opens the key if it exists already, so writing a record again on a later start reuses the same
   Device Parameters key. */
static HANDLE create_subkey(HANDLE parent, const WCHAR* sub)
{
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attr;
    HANDLE key = NULL;
    RtlInitUnicodeString(&name, sub);
    InitializeObjectAttributes(&attr, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, NULL);
    if (!NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attr, 0, NULL, 0, NULL))) return NULL;
    return key;
}

static void set_text(HANDLE key, const WCHAR* value, const WCHAR* text)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value);
    /* The size is in bytes and includes the terminator: "COM7" is stored as (4 + 1) * 2 = 10. */
    ZwSetValueKey(key, &name, 0, REG_SZ, (PVOID)text, (wlen(text) + 1) * sizeof(WCHAR));
}

static void set_dword(HANDLE key, const WCHAR* value, ULONG v)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value);
    ZwSetValueKey(key, &name, 0, REG_DWORD, &v, sizeof v);
}

/* Written when the node starts: the system reads none of this from the bus's answers. */
static void write_record(node* n, ULONG index)
{
    HANDLE key = open_enum_key(n);
    if (!key) return;
    /* Also undoes what mark_absent did to a COM node: a board that comes back gets its own class
       again. An empty description field leaves the value in the registry as it is. */
    if (n->desc.class_guid[0]) set_text(key, L"ClassGUID", n->desc.class_guid);
    if (n->desc.location[0]) set_text(key, L"LocationInformation", n->desc.location);
    HANDLE params = create_subkey(key, L"Device Parameters");
    if (params) {
        set_text(params, L"QtbusParent", n->desc.parent);
        set_dword(params, L"QtbusAddress", n->desc.address);
        set_dword(params, L"QtbusIndex", index);
        /* Set again on each start, since the key outlives the board and may still hold the 0 from
           its last departure. */
        set_dword(params, L"QtbusPresent", 1);
        if (n->desc.port_name[0]) set_text(params, L"PortName", n->desc.port_name);
        ZwClose(params);
    }
    ZwClose(key);
}

/* A node that leaves keeps its record, so that a program reading the tree in the middle of the
 * change still finds its place; QtbusPresent says it is gone. A COM node also leaves the Ports
 * class (for the USB class): a listing of the class that ignores presence would list it still. */
static void mark_absent(node* n)
{
    /* Changes the two values that make a node count as there and leaves its parent, address and
       index alone, so its old place can still be read. */
    HANDLE key = open_enum_key(n);
    if (!key) return;
    /* Without a class at all the system would not start the node when it comes back. */
    if (n->desc.kind == QTBUS_COM) set_text(key, L"ClassGUID", L"{36FC9E60-C465-11CF-8056-444553540000}");
    HANDLE params = create_subkey(key, L"Device Parameters");
    if (params) {
        set_dword(params, L"QtbusPresent", 0);
        ZwClose(params);
    }
    ZwClose(key);
}

/* ---- pending reads ---- */

static VOID NTAPI cancel_read(PDEVICE_OBJECT device, PIRP irp)
{
    ULONG index = ((common_ext*)device->DeviceExtension)->index;
    /* The system calls this with its cancel lock held. That lock is let go first, at the level
       saved in the request, before the driver's own is taken. */
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    /* Emptying the slot under the lock keeps serve_reads from finding a request that is about to
       be completed here. */
    for (int i = 0; i < PENDING; i++)
        if (nodes[index].reads[i] == irp) nodes[index].reads[i] = NULL;
    KeReleaseSpinLock(&lock, irql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* HID reads are METHOD_NEITHER controls, so their length and buffer come from the control
   parameters and UserBuffer. A COM read may carry its buffer in one of three places, tried in
   turn. */
static UCHAR* read_buffer(PIRP irp, ULONG* len, int hid)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    if (hid) {
        *len = s->Parameters.DeviceIoControl.OutputBufferLength;
        return irp->UserBuffer;
    }
    *len = s->Parameters.Read.Length;
    return irp->AssociatedIrp.SystemBuffer ? irp->AssociatedIrp.SystemBuffer
           : irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : irp->UserBuffer;
}

/* Fills a read from what the board sent: a COM read takes what there is, a HID read one
 * 64-byte report (zero-filled). Called with the lock held; 1 when the read can complete. */
static int fill_read(node* n, PIRP irp)
{
    int hid = n->desc.kind != QTBUS_COM;
    ULONG len;
    UCHAR* out = read_buffer(irp, &len, hid);
    /* An empty ring means the read has to wait, so the request is left untouched. */
    if (!n->to_host.count) return 0;
    if (hid) {
        /* A buffer too small for a report also returns 1: the read completes, with an error, and
           takes nothing from the ring. */
        if (len < 64) {
            irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
            irp->IoStatus.Information = 0;
            return 1;
        }
        RtlZeroMemory(out, 64);
        /* 100 waiting bytes make two reports: the first takes 64, the second the other 36 followed
           by 28 zeros from the clearing above. */
        ring_take(&n->to_host, out, 64);
        irp->IoStatus.Information = 64;
    } else {
        /* A COM read does not wait to be filled: asked for 10 bytes with 3 in the ring, it
           completes with 3. */
        irp->IoStatus.Information = ring_take(&n->to_host, out, len);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    return 1;
}

/* Answers a read in one of three ways: at once when the board has left or data is waiting, later
   by parking it in a free slot, or with STATUS_DEVICE_BUSY when all four slots are taken. It
   completes the request itself unless it returns STATUS_PENDING. */
static NTSTATUS queue_read(node* n, PIRP irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    if (!n->present) {
        KeReleaseSpinLock(&lock, irql);
        irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    if (fill_read(n, irp)) {
        KeReleaseSpinLock(&lock, irql);
        /* Read before completing, because the request no longer belongs to the driver afterwards. */
        NTSTATUS st = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return st;
    }
    for (int i = 0; i < PENDING; i++) {
        if (n->reads[i]) continue;
        n->reads[i] = irp;
        /* A dispatch routine that returns STATUS_PENDING must have marked the request so, and it
           is done before the lock is released and serve_reads can complete it. */
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, cancel_read);
        KeReleaseSpinLock(&lock, irql);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&lock, irql);
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_BUSY;
}

/* Completes the pending reads that data (or the board's leaving) can answer. */
static void serve_reads(node* n)
{
    /* Finished requests are gathered here under the lock and completed after its release. There
       are as many places as slots, so the array cannot overflow. */
    PIRP done[PENDING];
    int count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    for (int i = 0; i < PENDING; i++) {
        PIRP irp = n->reads[i];
        if (!irp) continue;
        /* With the board still there and no data, the read keeps its slot. Once the board has
           left, the read is ended with an error below instead of waiting for ever. */
        if (n->present && !fill_read(n, irp)) continue;
        if (!n->present) {
            irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
            irp->IoStatus.Information = 0;
        }
        if (!IoSetCancelRoutine(irp, NULL)) continue; /* being cancelled */
        n->reads[i] = NULL;
        done[count++] = irp;
    }
    KeReleaseSpinLock(&lock, irql);
    for (int i = 0; i < count; i++) IoCompleteRequest(done[i], IO_NO_INCREMENT);
}

/* ---- board behaviour ---- */

static void relations_changed(void)
{
    /* Has the system ask for the bus's children again, which ends up in bus_relations. Until
       add_device has run, and after the bus is removed, there is nobody to tell and nothing
       happens. */
    if (bus_fdo) IoInvalidateDeviceRelations(((fdo_ext*)bus_fdo->DeviceExtension)->pdo, BusRelations);
}

/* A node belongs on the bus if its board is plugged and runs the persona the node was described
   for. A change of either makes it leave or arrive at the next update_presence. */
static int wanted(const node* n)
{
    return group_plugged[n->desc.group] && group_persona[n->desc.group] == n->desc.persona;
}

/* A node of the group that has left the bus and that the system has not removed yet. */
static int group_leaving(ULONG group)
{
    /* alive stays set until the remove request has been handled, so this is true from the moment a
       started node leaves until its device object goes. */
    for (ULONG i = 0; i < node_count; i++)
        if (nodes[i].desc.group == group && !nodes[i].present && nodes[i].alive) return 1;
    return 0;
}

/* Sets which nodes are on the bus: those of plugged groups in their active persona. A group's
 * new nodes wait until the system has removed the nodes that left it (the last removal calls
 * this again): a board that reboots leaves its port before its new persona enumerates, as on a
 * real hub. In one change the system would start the new nodes before it removed the old, and a
 * program scanning meanwhile would find both personas of one board at one socket. */
static void update_presence(void)
{
    /* Departures come first, over all nodes, so that group_leaving in the second loop sees them.
       On a reboot the COM node becomes absent but stays alive, and the loader node of its group is
       held back. */
    for (ULONG i = 0; i < node_count; i++) {
        node* n = &nodes[i];
        if (!n->present || wanted(n)) continue;
        /* Cleared before serve_reads, which takes an absent node as the reason to fail the waiting
           reads. */
        n->present = 0;
        mark_absent(n);
        serve_reads(n);
    }
    for (ULONG i = 0; i < node_count; i++) {
        node* n = &nodes[i];
        /* A group with no device object left to remove gets its nodes at once, as on a first plug.
           Other groups are not held up by one that is still leaving. */
        if (!n->present && wanted(n) && !group_leaving(n->desc.group)) n->present = 1;
    }
    relations_changed();
}

/* Whether a group waits for the removal of its old nodes before its new ones arrive. */
static int group_arriving(ULONG group)
{
    /* True between a reboot and the last removal. After a plain unplug wanted is false for the
       whole group, so nothing counts as arriving. */
    for (ULONG i = 0; i < node_count; i++)
        if (nodes[i].desc.group == group && !nodes[i].present && wanted(&nodes[i])) return 1;
    return 0;
}

/* The new persona has to be stored before update_presence, which compares each node with it. The
   event goes first, so the log shows the cause ahead of the removals it brings about. */
static void reboot_group(ULONG group, ULONG persona, const char* why, ULONG index)
{
    event(why, index, persona);
    group_persona[group] = persona;
    update_presence();
}

/* The emulated-serial reports (64 bytes in, 32 out, 4 for a feature) and the bootloader's. Feature a9 45 c2 6b: reboot. A bootloader block
 * (three address bytes, low first, then 64 bytes) whose address is all ones ends programming:
 * the board runs again. */
static void hid_output(node* n, ULONG index, const UCHAR* data, ULONG len, int feature)
{
    KIRQL irql;
    if (feature) {
        event("feature", index, len);
        /* The length is tested before the bytes, so a short feature is logged and otherwise
           ignored. Features return here and do not reach the serial ring. */
        if (len >= 4 && data[0] == 0xA9 && data[1] == 0x45 && data[2] == 0xC2 && data[3] == 0x6B)
            reboot_group(n->desc.group, QTBUS_BOOTLOADER, "reboot", index);
        return;
    }
    if (n->desc.kind == QTBUS_HID_LOADER) {
        event("program", index, len);
        /* Any other block is just counted in the log: its contents are not kept. */
        if (len >= 3 && data[0] == 0xFF && data[1] == 0xFF && data[2] == 0xFF)
            reboot_group(n->desc.group, QTBUS_APP, "run", index);
        return;
    }
    /* Emulated serial: the data bytes up to the report's zero tail. */
    ULONG used = len;
    while (used && data[used - 1] == 0) used--;
    /* Zeros inside the text survive, as the trimming above works from the end: a, 0, b, 0, 0
       stores three bytes. A report of zeros alone stores none. */
    KeAcquireSpinLock(&lock, &irql);
    ring_put(&n->from_host, data, used);
    KeReleaseSpinLock(&lock, irql);
}

static const UCHAR serial_descriptor[] = {
    0x06, 0xC9, 0xFF, 0x09, 0x04, 0xA1, 0x5C, 0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x95, 0x40, 0x09, 0x75, 0x81, 0x02, 0x95, 0x20, 0x09, 0x76, 0x91, 0x02,
    0x95, 0x04, 0x09, 0x76, 0xB1, 0x02, 0xC0,
};
static const UCHAR keys_descriptor[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7,
    0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x03, 0x95, 0x06, 0x75, 0x08,
    0x15, 0x00, 0x25, 0x7F, 0x05, 0x07, 0x19, 0x00, 0x29, 0x7F, 0x81, 0x00, 0xC0,
};
static UCHAR loader_descriptor[] = {
    0x06, 0x9C, 0xFF, 0x09, 0x00, 0xA1, 0x01, 0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x96, 0x43, 0x00, 0x09, 0x01, 0x91, 0x02, 0xC0,
};

static void report_descriptor(node* n, const UCHAR** d, ULONG* len)
{
    switch (n->desc.kind) {
    case QTBUS_HID_SERIAL: *d = serial_descriptor; *len = sizeof serial_descriptor; break;
    case QTBUS_HID_KEYS: *d = keys_descriptor; *len = sizeof keys_descriptor; break;
    default:
        /* The usage differs from node to node, so it is written into the shared array at each
           request. That is why this table is not const, and both callers use the result right
           away. */
        loader_descriptor[4] = (UCHAR)n->desc.usage;
        *d = loader_descriptor;
        *len = sizeof loader_descriptor;
        break;
    }
}

/* Answers the HID driver above. Each case sets st and the byte count, and the request is completed
   once at the end; reads are the exception, because queue_read completes or keeps them itself. */
static NTSTATUS hid_request(node* n, ULONG index, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG out_len = s->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS st = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case QT_IOCTL_HID_GET_DEVICE_DESCRIPTOR: {
        const UCHAR* d;
        ULONG len;
        report_descriptor(n, &d, &len);
        /* Carries the length of the same report descriptor that the next request returns, both
           taken from report_descriptor, so the two answers agree. */
        qt_hid_descriptor h = {9, 0x21, 0x0111, 0, 1, 0x22, (USHORT)len};
        if (out_len < sizeof h) { st = STATUS_BUFFER_TOO_SMALL; break; }
        RtlCopyMemory(irp->UserBuffer, &h, sizeof h);
        irp->IoStatus.Information = sizeof h;
        break;
    }
    case QT_IOCTL_HID_GET_REPORT_DESCRIPTOR: {
        const UCHAR* d;
        ULONG len;
        report_descriptor(n, &d, &len);
        if (out_len < len) { st = STATUS_BUFFER_TOO_SMALL; break; }
        RtlCopyMemory(irp->UserBuffer, d, len);
        irp->IoStatus.Information = len;
        break;
    }
    case QT_IOCTL_HID_GET_DEVICE_ATTRIBUTES: {
        qt_hid_attributes a = {sizeof a, (USHORT)n->desc.vid, (USHORT)n->desc.pid, (USHORT)n->desc.ver, {0}};
        if (out_len < sizeof a) { st = STATUS_BUFFER_TOO_SMALL; break; }
        RtlCopyMemory(irp->UserBuffer, &a, sizeof a);
        irp->IoStatus.Information = sizeof a;
        break;
    }
    case QT_IOCTL_HID_READ_REPORT:
        /* Noted before the read is queued. IOCTL_QTBUS_STATE takes a first read as the sign that
           the driver above is up. */
        n->hid_reading = 1;
        /* Keyboards and the bootloader never report: their reads wait until the node goes. */
        return queue_read(n, irp);
    case QT_IOCTL_HID_WRITE_REPORT:
    case QT_IOCTL_HID_SET_OUTPUT_REPORT:
    case QT_IOCTL_HID_SET_FEATURE: {
        qt_xfer* x = irp->UserBuffer;
        if (!x || !x->buffer) { st = STATUS_INVALID_PARAMETER; break; }
        int feature = s->Parameters.DeviceIoControl.IoControlCode == QT_IOCTL_HID_SET_FEATURE;
        /* Expected report size: 4 bytes for a feature, 3 + 64 = 67 for a bootloader block, 32 for
           emulated serial. */
        ULONG size = feature ? 4 : n->desc.kind == QTBUS_HID_LOADER ? 67 : 32;
        /* Reports without ids: the packet holds the report alone, or after its number 0. */
        const UCHAR* data = x->buffer;
        ULONG len = x->length;
        /* Length tells the two forms apart: 33 bytes starting with 0 become the 32 of a serial
           report, while 32 bytes are used as they are even if the first is 0. Both then report 33
           as written. */
        if (len == size + 1 && data[0] == 0) { data++; len--; }
        hid_output(n, index, data, len, feature);
        /* Written: the whole report with its number, as a program counts it. */
        irp->IoStatus.Information = len + 1;
        break;
    }
    case QT_IOCTL_HID_GET_STRING:
        st = STATUS_NOT_SUPPORTED;
        break;
    case QT_IOCTL_HID_ACTIVATE_DEVICE:
    case QT_IOCTL_HID_DEACTIVATE_DEVICE:
        break;
    default:
        st = STATUS_NOT_SUPPORTED;
        break;
    }
    irp->IoStatus.Status = st;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

/* Serves a COM node's controls. Input and output share the one system buffer, whose size is
   checked against the structure before it is read or filled. */
static NTSTATUS serial_request(node* n, ULONG index, PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    ULONG in_len = s->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_len = s->Parameters.DeviceIoControl.OutputBufferLength;
    void* buf = irp->AssociatedIrp.SystemBuffer;
    irp->IoStatus.Information = 0;
    NTSTATUS st = STATUS_SUCCESS;
    switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
        if (in_len < sizeof(SERIAL_BAUD_RATE)) { st = STATUS_BUFFER_TOO_SMALL; break; }
        n->baud = ((SERIAL_BAUD_RATE*)buf)->BaudRate;
        event("baud", index, n->baud);
        /* 134 baud is the signal to reboot into the bootloader. The rate is stored and logged
           first, so the log shows "baud" and then "reboot". */
        if (n->baud == 134) reboot_group(n->desc.group, QTBUS_BOOTLOADER, "reboot", index);
        break;
    case IOCTL_SERIAL_GET_BAUD_RATE:
        if (out_len < sizeof(SERIAL_BAUD_RATE)) { st = STATUS_BUFFER_TOO_SMALL; break; }
        ((SERIAL_BAUD_RATE*)buf)->BaudRate = n->baud;
        irp->IoStatus.Information = sizeof(SERIAL_BAUD_RATE);
        break;
    case IOCTL_SERIAL_SET_DTR: event("dtr", index, 1); break;
    case IOCTL_SERIAL_CLR_DTR: event("dtr", index, 0); break;
    case IOCTL_SERIAL_GET_COMMSTATUS: {
        if (out_len < sizeof(SERIAL_STATUS)) { st = STATUS_BUFFER_TOO_SMALL; break; }
        SERIAL_STATUS* ss = buf;
        RtlZeroMemory(ss, sizeof *ss);
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        /* The one field that is filled in: how many bytes a read could take now. The others stay
           zero from the clearing above. */
        ss->AmountInInQueue = n->to_host.count;
        KeReleaseSpinLock(&lock, irql);
        irp->IoStatus.Information = sizeof *ss;
        break;
    }
    case IOCTL_SERIAL_WAIT_ON_MASK:
        /* Refused at once, so a caller waiting for line events gets an error instead of a request
           that stays open. */
        st = STATUS_NOT_SUPPORTED;
        break;
    default:
        /* The line settings and timeouts a board ignores: kept as zeros, read back as zeros. */
        if (out_len && buf) {
            RtlZeroMemory(buf, out_len);
            irp->IoStatus.Information = out_len;
        }
        break;
    }
    irp->IoStatus.Status = st;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

/* ---- control requests ---- */

static NTSTATUS add_node(const qtbus_node* desc, ULONG* index)
{
    /* The group indexes group_plugged and group_persona without further checks elsewhere, so it
       must be in range before a node is stored. */
    if (desc->group >= MAX_GROUPS) return STATUS_INVALID_PARAMETER;
    /* A board plugged again keeps its nodes. */
    for (ULONG i = 0; i < node_count; i++)
        if (!wcscmp(nodes[i].desc.device_id, desc->device_id) && !wcscmp(nodes[i].desc.instance, desc->instance)) {
            *index = i;
            /* The caller gets the old index and the stored description stays as first given.
               Device id and instance id together decide that it is the same node. */
            return STATUS_SUCCESS;
        }
    if (node_count >= MAX_NODES) return STATUS_INSUFFICIENT_RESOURCES;
    node* n = &nodes[node_count];
    RtlZeroMemory(n, sizeof *n);
    n->used = 1;
    n->desc = *desc;
    /* The texts come from the control program. A zero in each last place bounds the loops and
       formats that read them later. */
    n->desc.device_id[QTBUS_TEXT - 1] = n->desc.instance[QTBUS_TEXT - 1] = n->desc.parent[QTBUS_TEXT - 1] = 0;
    n->desc.hardware_ids[QTBUS_TEXT - 1] = n->desc.compatible_ids[QTBUS_TEXT - 1] = n->desc.location[QTBUS_TEXT - 1] = 0;
    n->desc.class_guid[47] = n->desc.port_name[15] = 0;
    n->baud = 9600;
    *index = node_count++;
    return STATUS_SUCCESS;
}

/* Handles the control program's requests. They are buffered, with the reply written over the
   input, so a case that still needs its input copies it out first. */
static NTSTATUS control_request(PIRP irp)
{
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG in_len = s->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out_len = s->Parameters.DeviceIoControl.OutputBufferLength;
    UCHAR* buf = irp->AssociatedIrp.SystemBuffer;
    NTSTATUS st = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_QTBUS_ADD: {
        ULONG index;
        if (in_len < sizeof(qtbus_node) || out_len < sizeof(ULONG)) { st = STATUS_INVALID_PARAMETER; break; }
        st = add_node((const qtbus_node*)buf, &index);
        if (NT_SUCCESS(st)) {
            *(ULONG*)buf = index;
            irp->IoStatus.Information = sizeof(ULONG);
        }
        break;
    }
    case IOCTL_QTBUS_PLUG:
    case IOCTL_QTBUS_UNPLUG: {
        qtbus_group g;
        if (in_len < sizeof g) { st = STATUS_INVALID_PARAMETER; break; }
        RtlCopyMemory(&g, buf, sizeof g);
        if (g.group >= MAX_GROUPS) { st = STATUS_INVALID_PARAMETER; break; }
        int plug = s->Parameters.DeviceIoControl.IoControlCode == IOCTL_QTBUS_PLUG;
        group_plugged[g.group] = plug;
        /* An unplug leaves the persona as it was, so IOCTL_QTBUS_STATE still reports the last one.
           The next plug chooses again. */
        if (plug) group_persona[g.group] = g.persona;
        event(plug ? "plug" : "unplug", g.group, g.persona);
        update_presence();
        break;
    }
    case IOCTL_QTBUS_STATE: {
        qtbus_group g;
        if (in_len < sizeof g || out_len < 2 * sizeof(ULONG)) { st = STATUS_INVALID_PARAMETER; break; }
        RtlCopyMemory(&g, buf, sizeof g);
        if (g.group >= MAX_GROUPS) { st = STATUS_INVALID_PARAMETER; break; }
        /* Ready: every node of the group that is on the bus has started, and each HID node's
         * driver is reading its reports (its collection is up). */
        ULONG ready = (ULONG)group_plugged[g.group];
        /* Starts from the plugged flag and can only go down to 0, so an unplugged group is not
           ready, and a plugged group without nodes is. */
        for (ULONG i = 0; i < node_count; i++) {
            const node* n = &nodes[i];
            if (n->desc.group != g.group) continue;
            if (!n->present && wanted(n)) ready = 0; /* waiting for its old persona's removal */
            if (!n->present) continue;
            if (!n->started || (n->desc.kind >= QTBUS_HID_SERIAL && !n->hid_reading)) ready = 0;
        }
        ((ULONG*)buf)[0] = (ULONG)group_plugged[g.group];
        ((ULONG*)buf)[1] = group_persona[g.group];
        /* A caller with room for two numbers gets plugged and persona, 8 bytes; one with room for
           three also gets ready, 12 bytes. */
        if (out_len >= 3 * sizeof(ULONG)) ((ULONG*)buf)[2] = ready;
        irp->IoStatus.Information = (out_len >= 3 * sizeof(ULONG) ? 3 : 2) * sizeof(ULONG);
        break;
    }
    case IOCTL_QTBUS_CHANNEL: {
        qtbus_group g;
        if (in_len < sizeof g || out_len < sizeof(ULONG)) { st = STATUS_INVALID_PARAMETER; break; }
        RtlCopyMemory(&g, buf, sizeof g);
        /* Holds unless the loop finds a serial channel. The index returned for the group's first
           COM or emulated serial node is the one that SEND and RECEIVED expect. */
        st = STATUS_NOT_FOUND;
        for (ULONG i = 0; i < node_count; i++) {
            const qtbus_node* sp = &nodes[i].desc;
            if (sp->group != g.group || sp->persona != g.persona) continue;
            if (sp->kind != QTBUS_COM && sp->kind != QTBUS_HID_SERIAL) continue;
            *(ULONG*)buf = i;
            irp->IoStatus.Information = sizeof(ULONG);
            st = STATUS_SUCCESS;
            break;
        }
        break;
    }
    case IOCTL_QTBUS_EJECT: {
        ULONG index;
        if (in_len < sizeof index) { st = STATUS_INVALID_PARAMETER; break; }
        RtlCopyMemory(&index, buf, sizeof index);
        if (index >= node_count || nodes[index].desc.group == 0) { st = STATUS_INVALID_PARAMETER; break; }
        event("eject", index, nodes[index].desc.group);
        /* The whole board goes, not just the named node, since presence is decided per group. */
        group_plugged[nodes[index].desc.group] = 0;
        update_presence();
        break;
    }
    case IOCTL_QTBUS_SEND: {
        ULONG index;
        if (in_len < sizeof index) { st = STATUS_INVALID_PARAMETER; break; }
        RtlCopyMemory(&index, buf, sizeof index);
        if (index >= node_count) { st = STATUS_INVALID_PARAMETER; break; }
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        /* The bytes after the index are what the board sends. If the ring has less room, the rest
           is not stored and the caller is not told. */
        ring_put(&nodes[index].to_host, buf + sizeof index, in_len - sizeof index);
        KeReleaseSpinLock(&lock, irql);
        /* Called after the release because it takes the same lock, and a spin lock cannot be taken
           twice by its holder. */
        serve_reads(&nodes[index]);
        break;
    }
    case IOCTL_QTBUS_RECEIVED: {
        ULONG index;
        if (in_len < sizeof index) { st = STATUS_INVALID_PARAMETER; break; }
        RtlCopyMemory(&index, buf, sizeof index);
        if (index >= node_count) { st = STATUS_INVALID_PARAMETER; break; }
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        /* Takes the bytes out of the ring, so each is reported once. index was copied earlier, as
           this overwrites it. */
        irp->IoStatus.Information = ring_take(&nodes[index].from_host, buf, out_len);
        KeReleaseSpinLock(&lock, irql);
        break;
    }
    case IOCTL_QTBUS_EVENTS: {
        KIRQL irql;
        KeAcquireSpinLock(&lock, &irql);
        /* The log is copied from its start and not emptied, so each call returns it all again, cut
           to the caller's buffer. */
        ULONG n = events_len < out_len ? events_len : out_len;
        RtlCopyMemory(buf, events, n);
        KeReleaseSpinLock(&lock, irql);
        irp->IoStatus.Information = n;
        break;
    }
    default:
        st = STATUS_NOT_SUPPORTED;
        break;
    }
    irp->IoStatus.Status = st;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

/* ---- plug and play ---- */

static NTSTATUS complete(PIRP irp, NTSTATUS st)
{
    /* Leaves Information as the caller set it, which is how byte counts and relation lists get
       through. The status is returned from the argument, since the request may be gone after
       completion. */
    irp->IoStatus.Status = st;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

/* Tells the system which nodes are on the bus. A new node gets its device object here, a known one
   is listed with the object it has, and one left out is taken by the system as gone, which leads
   to its removal. */
static NTSTATUS bus_relations(PIRP irp)
{
    ULONG count = 0;
    for (ULONG i = 0; i < node_count; i++)
        if (nodes[i].present) count++;
    DEVICE_RELATIONS* rel = ExAllocatePool(PagedPool, sizeof(DEVICE_RELATIONS) + count * sizeof(PDEVICE_OBJECT));
    if (!rel) return STATUS_INSUFFICIENT_RESOURCES;
    rel->Count = 0;
    for (ULONG i = 0; i < node_count; i++) {
        node* n = &nodes[i];
        if (!n->present) continue;
        if (!n->alive) {
            UNICODE_STRING uname;
            /* The counter goes up before use, so node 0 is first "\Device\QtbusNode0.1" and after
               leaving and returning "\Device\QtbusNode0.2". */
            _snwprintf(n->name, 47, L"\\Device\\QtbusNode%lu.%lu", (unsigned long)i, (unsigned long)++n->generation);
            n->name[47] = 0;
            RtlInitUnicodeString(&uname, n->name);
            PDEVICE_OBJECT pdo;
            DEVICE_TYPE type = n->desc.kind == QTBUS_COM ? FILE_DEVICE_SERIAL_PORT : FILE_DEVICE_UNKNOWN;
            NTSTATUS made = IoCreateDevice(bus_fdo->DriverObject, sizeof(common_ext), &uname, type, 0, FALSE, &pdo);
            if (!NT_SUCCESS(made)) {
                event("create-failed", i, (ULONG)made);
                /* The node is left off the list but stays present and not alive, so the next query
                   tries again under a new name. */
                continue;
            }
            common_ext* e = pdo->DeviceExtension;
            e->is_fdo = 0;
            e->index = i;
            /* The system clears this flag by itself just for devices made in DriverEntry. With it
               set, the node could not be opened. */
            pdo->Flags &= ~DO_DEVICE_INITIALIZING;
            n->pdo = pdo;
            n->alive = 1;
            n->started = 0;
        }
        /* The system drops one reference for each object in the list it receives, so one is taken
           for each listing, not just for the first. */
        ObReferenceObject(n->pdo);
        rel->Objects[rel->Count++] = n->pdo;
    }
    irp->IoStatus.Information = (ULONG_PTR)rel;
    return STATUS_SUCCESS;
}

/* Undoes start_node. Each link has a flag that is cleared with it, so the call can be repeated: a
   surprise removal is followed by a remove request and both come here. */
static void stop_node(node* n)
{
    if (n->has_link) {
        IoSetDeviceInterfaceState(&n->usb_link, FALSE);
        RtlFreeUnicodeString(&n->usb_link);
        n->has_link = 0;
    }
    if (n->dos_link) {
        WCHAR link[40];
        UNICODE_STRING ulink;
        _snwprintf(link, 39, L"\\DosDevices\\%s", n->desc.port_name);
        link[39] = 0;
        RtlInitUnicodeString(&ulink, link);
        IoDeleteSymbolicLink(&ulink);
        n->dos_link = 0;
    }
    n->started = 0;
}

static NTSTATUS start_node(node* n, ULONG index)
{
    /* Comes before the interface and the port link appear, so a program that reacts to their
       arrival already finds the node's place and port name. */
    write_record(n, index);
    /* Nodes not marked as USB devices, such as a COM node below one, stay out of the list of USB
       devices. */
    if (n->desc.usb_device && NT_SUCCESS(IoRegisterDeviceInterface(n->pdo, &usb_device_guid, NULL, &n->usb_link))) {
        n->has_link = 1;
        IoSetDeviceInterfaceState(&n->usb_link, TRUE);
    }
    if (n->desc.kind == QTBUS_COM && n->desc.port_name[0]) {
        WCHAR link[40];
        UNICODE_STRING ulink, utarget;
        /* The prefix has 12 characters and add_node limits the port name to 15, so the link fits
           in the 40 with room to spare. stop_node builds the same text to delete it. */
        _snwprintf(link, 39, L"\\DosDevices\\%s", n->desc.port_name);
        link[39] = 0;
        RtlInitUnicodeString(&ulink, link);
        RtlInitUnicodeString(&utarget, n->name);
        if (NT_SUCCESS(IoCreateSymbolicLink(&ulink, &utarget))) n->dos_link = 1;
    }
    n->started = 1;
    /* The driver above has to ask for a report again after each start before the node counts as
       ready. */
    n->hid_reading = 0;
    return STATUS_SUCCESS;
}

/* Handles plug and play for a node. No driver lies below it, so each request is completed here. */
static NTSTATUS pdo_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    ULONG index = ((common_ext*)device->DeviceExtension)->index;
    node* n = &nodes[index];
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    /* Requests not handled below end with the status they came with, as the system expects of a
       bus driver. */
    NTSTATUS st = irp->IoStatus.Status;
    switch (s->MinorFunction) {
    case IRP_MN_QUERY_ID: {
        WCHAR* text = NULL;
        switch (s->Parameters.QueryId.IdType) {
        /* The system frees the text it is given, so each answer is a fresh pool copy and not a
           pointer into the description. If that copy fails, the request keeps its old status. */
        case BusQueryDeviceID: text = pool_text(n->desc.device_id, 0); break;
        case BusQueryInstanceID: text = pool_text(n->desc.instance, 0); break;
        case BusQueryHardwareIDs: text = pool_text(n->desc.hardware_ids, 1); break;
        case BusQueryCompatibleIDs: text = pool_text(n->desc.compatible_ids, 1); break;
        default: break;
        }
        if (text) {
            irp->IoStatus.Information = (ULONG_PTR)text;
            st = STATUS_SUCCESS;
        }
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        DEVICE_CAPABILITIES* caps = s->Parameters.DeviceCapabilities.Capabilities;
        /* Nodes below the HID kinds may start without a function driver of their own. The HID
           kinds need the system's HID driver on top. The order of the kind values matters here. */
        caps->RawDeviceOK = n->desc.kind < QTBUS_HID_SERIAL;
        caps->Removable = 1;
        caps->SurpriseRemovalOK = 1;
        /* Declares the instance id unique in the whole system, so it is used unchanged in the Enum
           path. open_enum_key depends on that. */
        caps->UniqueID = 1;
        caps->Address = n->desc.address;
        st = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_START_DEVICE:
        event("start", index, 0);
        st = start_node(n, index);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        event("surprise", index, 0);
        /* fall through */
    case IRP_MN_STOP_DEVICE:
        stop_node(n);
        serve_reads(n);
        st = STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE:
        /* The value tells the two cases apart: 0 for a board that has left, 1 when the system
           removes the device while the node is still on the bus. */
        event("remove", index, n->present);
        stop_node(n);
        serve_reads(n);
        st = STATUS_SUCCESS;
        /* The device object is deleted only once the node has left. While it is still present the
           object is kept and can be listed and started again. */
        if (!n->present) {
            n->alive = 0;
            n->pdo = NULL;
            /* Completed here and not at the end, because the device must be deleted after its
               request is finished and the code must then touch neither. */
            irp->IoStatus.Status = st;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            IoDeleteDevice(device);
            /* With two old nodes, the first removal still finds the other alive and does nothing.
               The second finds none leaving and brings in the waiting persona. */
            if (!group_leaving(n->desc.group) && group_arriving(n->desc.group)) update_presence();
            return st;
        }
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        /* Answers with the node itself. DEVICE_RELATIONS already has room for one object, and the
           system releases the reference taken. */
        if (s->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            DEVICE_RELATIONS* rel = ExAllocatePool(PagedPool, sizeof *rel);
            if (!rel) { st = STATUS_INSUFFICIENT_RESOURCES; break; }
            rel->Count = 1;
            rel->Objects[0] = device;
            ObReferenceObject(device);
            irp->IoStatus.Information = (ULONG_PTR)rel;
            st = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        st = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    return complete(irp, st);
}

/* Handles plug and play for the bus itself. It sits on top of another device, so requests are
   given a status and passed down, apart from a failed listing of children. */
static NTSTATUS fdo_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    fdo_ext* e = device->DeviceExtension;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE:
        /* The control program can find the bus from here on. The interface was registered in
           add_device but stays hidden until it is enabled. */
        IoSetDeviceInterfaceState(&e->control_link, TRUE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (s->Parameters.QueryDeviceRelations.Type == BusRelations) {
            NTSTATUS st = bus_relations(irp);
            if (!NT_SUCCESS(st)) return complete(irp, st);
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        break;
    case IRP_MN_REMOVE_DEVICE: {
        IoSetDeviceInterfaceState(&e->control_link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        /* The request goes down before the bus detaches, while lower is still attached, and the
           device is deleted last. */
        NTSTATUS st = IoCallDriver(e->lower, irp);
        IoDetachDevice(e->lower);
        RtlFreeUnicodeString(&e->control_link);
        /* Lets add_device accept a bus again and turns relations_changed into a no-op. */
        bus_fdo = NULL;
        IoDeleteDevice(device);
        return st;
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(e->lower, irp);
}

static NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    return ((common_ext*)device->DeviceExtension)->is_fdo ? fdo_pnp(device, irp) : pdo_pnp(device, irp);
}

static NTSTATUS NTAPI dispatch_create_close(PDEVICE_OBJECT device, PIRP irp)
{
    common_ext* e = device->DeviceExtension;
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    /* A node that has left refuses new opens, while close and cleanup still succeed so that
       programs can let go of their handles. */
    if (!e->is_fdo && s->MajorFunction == IRP_MJ_CREATE) {
        node* n = &nodes[e->index];
        if (!n->present) return complete(irp, STATUS_NO_SUCH_DEVICE);
        if (n->desc.kind == QTBUS_COM) event("open", e->index, 0);
    }
    irp->IoStatus.Information = 0;
    return complete(irp, STATUS_SUCCESS);
}

static NTSTATUS NTAPI dispatch_read(PDEVICE_OBJECT device, PIRP irp)
{
    common_ext* e = device->DeviceExtension;
    /* Plain reads are for COM ports. HID reports are asked for through a control request and reach
       queue_read from hid_request. */
    if (e->is_fdo || nodes[e->index].desc.kind != QTBUS_COM) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    return queue_read(&nodes[e->index], irp);
}

static NTSTATUS NTAPI dispatch_write(PDEVICE_OBJECT device, PIRP irp)
{
    common_ext* e = device->DeviceExtension;
    if (e->is_fdo || nodes[e->index].desc.kind != QTBUS_COM) return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    node* n = &nodes[e->index];
    if (!n->present) return complete(irp, STATUS_DEVICE_NOT_CONNECTED);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    ULONG len = s->Parameters.Write.Length;
    UCHAR* data = irp->AssociatedIrp.SystemBuffer ? irp->AssociatedIrp.SystemBuffer
                  : irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : irp->UserBuffer;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    /* The count is what went into the ring, so a full ring shows as a short write with a success
       status. */
    irp->IoStatus.Information = data ? ring_put(&n->from_host, data, len) : 0;
    KeReleaseSpinLock(&lock, irql);
    return complete(irp, STATUS_SUCCESS);
}

/* Sends a control to the bus, COM or HID handler. External and internal controls both arrive here,
   and the kind of node decides how a code is read. */
static NTSTATUS NTAPI dispatch_ioctl(PDEVICE_OBJECT device, PIRP irp)
{
    common_ext* e = device->DeviceExtension;
    if (e->is_fdo) return control_request(irp);
    node* n = &nodes[e->index];
    if (n->desc.kind == QTBUS_COM) return serial_request(n, e->index, irp);
    if (n->desc.kind >= QTBUS_HID_SERIAL) return hid_request(n, e->index, irp);
    return complete(irp, STATUS_NOT_SUPPORTED);
}

static NTSTATUS NTAPI add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    /* The node table and groups are static and shared, so a second bus is refused. */
    if (bus_fdo) return STATUS_DEVICE_ALREADY_ATTACHED;
    PDEVICE_OBJECT fdo;
    NTSTATUS st = IoCreateDevice(driver, sizeof(fdo_ext), NULL, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    if (!NT_SUCCESS(st)) return st;
    fdo_ext* e = fdo->DeviceExtension;
    RtlZeroMemory(e, sizeof *e);
    e->common.is_fdo = 1;
    e->pdo = pdo;
    st = IoRegisterDeviceInterface(pdo, &control_guid, NULL, &e->control_link);
    if (!NT_SUCCESS(st)) {
        IoDeleteDevice(fdo);
        return st;
    }
    e->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    bus_fdo = fdo;
    return STATUS_SUCCESS;
}

/* Empty, but registered, since a driver without an unload routine cannot be unloaded. */
static VOID NTAPI unload(PDRIVER_OBJECT driver)
{
    (void)driver;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    (void)path;
    /* Set up before any routine is registered, so the first request already finds the lock usable. */
    KeInitializeSpinLock(&lock);
    driver->DriverExtension->AddDevice = add_device;
    driver->DriverUnload = unload;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_READ] = dispatch_read;
    driver->MajorFunction[IRP_MJ_WRITE] = dispatch_write;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_ioctl;
    /* The HID driver above sends its minidriver requests as internal controls, so they need the
       same entry as those sent by programs. */
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatch_ioctl;
    return STATUS_SUCCESS;
}
