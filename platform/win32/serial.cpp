// COM configuration, timeouts and modem lines (kernel32). The DCB's bit fields are packed
// and unpacked here; every other byte of the COMMCONFIG travels as the system gave it.
#include "../serial.h"

#include "device_file_win32.h"

#include <windows.h>
#include <cstring>


// Fills both halves of the result: the named fields a caller may read and change, and the raw
// record in out->system that pack starts from.
static void unpack(const COMMCONFIG& c, serial_config* out)
{
    const DCB& d = c.dcb;
    serial_dcb& s = out->dcb;
    s.baud_rate = d.BaudRate;
    s.f_binary = d.fBinary;
    s.f_parity = d.fParity;
    s.f_outx_cts_flow = d.fOutxCtsFlow;
    s.f_outx_dsr_flow = d.fOutxDsrFlow;
    s.f_dtr_control = d.fDtrControl;
    s.f_dsr_sensitivity = d.fDsrSensitivity;
    s.f_tx_continue_on_xoff = d.fTXContinueOnXoff;
    s.f_outx = d.fOutX;
    s.f_inx = d.fInX;
    s.f_error_char = d.fErrorChar;
    s.f_null = d.fNull;
    s.f_rts_control = d.fRtsControl;
    s.f_abort_on_error = d.fAbortOnError;
    s.byte_size = d.ByteSize;
    s.parity = d.Parity;
    s.stop_bits = d.StopBits;
    // The copy below moves sizeof c bytes into out->system, so a record of another size stops the
    // build here.
    static_assert(sizeof(COMMCONFIG) == SERIAL_CONFIG_SIZE, "COMMCONFIG is 52 bytes");
    std::memcpy(out->system, &c, sizeof c);
}

// Rebuilds the system record for the two setters. in->system must hold a record from an earlier
// get, since the members without a named field, such as the XON and XOFF characters, come from
// there alone.
static void pack(const serial_config* in, COMMCONFIG* c)
{
    // The raw bytes go first and the named fields over them; in the other order the old settings
    // would overwrite the caller's changes.
    std::memcpy(c, in->system, sizeof *c);
    DCB& d = c->dcb;
    const serial_dcb& s = in->dcb;
    d.BaudRate = s.baud_rate;
    d.fBinary = s.f_binary;
    d.fParity = s.f_parity;
    d.fOutxCtsFlow = s.f_outx_cts_flow;
    d.fOutxDsrFlow = s.f_outx_dsr_flow;
    d.fDtrControl = s.f_dtr_control;
    d.fDsrSensitivity = s.f_dsr_sensitivity;
    d.fTXContinueOnXoff = s.f_tx_continue_on_xoff;
    d.fOutX = s.f_outx;
    d.fInX = s.f_inx;
    d.fErrorChar = s.f_error_char;
    d.fNull = s.f_null;
    d.fRtsControl = s.f_rts_control;
    d.fAbortOnError = s.f_abort_on_error;
    // These members are one byte wide, so the casts keep the low 8 bits: 8 stays 8, while 264
    // would also arrive as 8.
    d.ByteSize = (BYTE)s.byte_size;
    d.Parity = (BYTE)s.parity;
    d.StopBits = (BYTE)s.stop_bits;
}

// Looks the port up by name and needs no open device. On failure neither config nor *size is
// changed.
int serial_get_default_config(const char* name, serial_config* config, unsigned* size)
{
    COMMCONFIG c;
    std::memset(&c, 0, sizeof c);
    // The system may write no more than the local record holds: a caller's 100 becomes 52, a 40
    // stays 40. unpack reads the whole record, so the clearing above keeps bytes that were not
    // filled at zero.
    DWORD n = *size < sizeof c ? *size : (DWORD)sizeof c;
    if (!GetDefaultCommConfigA(name, &c, &n)) return 0;
    *size = n;
    unpack(c, config);
    return 1;
}

int serial_set_default_config(const char* name, const serial_config* config, unsigned size)
{
    COMMCONFIG c;
    pack(config, &c);
    // The record is packed whole whatever size says; size only limits how many bytes the system is
    // told of, at most 52.
    return SetDefaultCommConfigA(name, &c, size < sizeof c ? size : (DWORD)sizeof c) ? 1 : 0;
}

// Like serial_get_default_config, but asks the open device for its current settings.
int serial_get_config(device_file* f, serial_config* config, unsigned* size)
{
    COMMCONFIG c;
    std::memset(&c, 0, sizeof c);
    DWORD n = *size < sizeof c ? *size : (DWORD)sizeof c;
    if (!GetCommConfig(handle_of(f), &c, &n)) return 0;
    *size = n;
    unpack(c, config);
    return 1;
}

int serial_set_config(device_file* f, const serial_config* config, unsigned size)
{
    COMMCONFIG c;
    pack(config, &c);
    return SetCommConfig(handle_of(f), &c, size < sizeof c ? size : (DWORD)sizeof c) ? 1 : 0;
}

// The times are milliseconds as the system gives them; t is written only on success.
int serial_get_timeouts(device_file* f, serial_timeouts* t)
{
    COMMTIMEOUTS c;
    if (!GetCommTimeouts(handle_of(f), &c)) return 0;
    t->read_interval = c.ReadIntervalTimeout;
    t->read_total_multiplier = c.ReadTotalTimeoutMultiplier;
    t->read_total_constant = c.ReadTotalTimeoutConstant;
    t->write_total_multiplier = c.WriteTotalTimeoutMultiplier;
    t->write_total_constant = c.WriteTotalTimeoutConstant;
    return 1;
}

// Replaces all five values together, so to change one, read the set with serial_get_timeouts
// first.
int serial_set_timeouts(device_file* f, const serial_timeouts* t)
{
    COMMTIMEOUTS c;
    c.ReadIntervalTimeout = t->read_interval;
    c.ReadTotalTimeoutMultiplier = t->read_total_multiplier;
    c.ReadTotalTimeoutConstant = t->read_total_constant;
    c.WriteTotalTimeoutMultiplier = t->write_total_multiplier;
    c.WriteTotalTimeoutConstant = t->write_total_constant;
    return SetCommTimeouts(handle_of(f), &c) ? 1 : 0;
}

// function is a system code such as SETDTR or CLRRTS and is passed on unchanged.
int serial_escape(device_file* f, unsigned function)
{
    return EscapeCommFunction(handle_of(f), function) ? 1 : 0;
}
