// platform/serial.h - a COM port's configuration, timeouts and modem lines (kernel32).
// The port is opened with device_open (device_file.h).
#pragma once

#include "device_file.h"

// The DCB fields the tools set or read, unpacked. The rest of the record travels unchanged
// in serial_config::system (the backend packs these fields over it when it writes one).
struct serial_dcb {
    unsigned baud_rate;          // BaudRate
    unsigned f_binary;           // fBinary
    unsigned f_parity;           // fParity
    unsigned f_outx_cts_flow;    // fOutxCtsFlow
    unsigned f_outx_dsr_flow;    // fOutxDsrFlow
    unsigned f_dtr_control;      // fDtrControl (2 bits): 0 disable, 1 enable, 2 handshake
    unsigned f_dsr_sensitivity;  // fDsrSensitivity
    unsigned f_tx_continue_on_xoff; // fTXContinueOnXoff
    unsigned f_outx;             // fOutX
    unsigned f_inx;              // fInX
    unsigned f_error_char;       // fErrorChar
    unsigned f_null;             // fNull
    unsigned f_rts_control;      // fRtsControl (2 bits): 0 disable, 1 enable, 2 handshake, 3 toggle
    unsigned f_abort_on_error;   // fAbortOnError
    unsigned byte_size;          // ByteSize
    unsigned parity;             // Parity: 0 NOPARITY
    unsigned stop_bits;          // StopBits: 0 ONESTOPBIT
};

enum { SERIAL_CONFIG_SIZE = 52 }; // sizeof (COMMCONFIG)

// A COMMCONFIG: the fields above over the record as the system returned it.
struct serial_config {
    serial_dcb dcb;
    unsigned char system[SERIAL_CONFIG_SIZE]; // the COMMCONFIG bytes as read
};

// GetDefaultCommConfigA (name, &config, size): the port's default configuration, read from a
// zeroed record; *size is the size offered on entry (52) and the size reported on return.
// name is the port's short name (COM7). 1 on success.
int serial_get_default_config(const char* name, serial_config* config, unsigned* size);
// SetDefaultCommConfigA (name, &config, size). 1 on success.
int serial_set_default_config(const char* name, const serial_config* config, unsigned size);

// GetCommConfig (f, &config, size) / SetCommConfig (f, &config, size), as the two above but
// on the open port. 1 on success.
int serial_get_config(device_file* f, serial_config* config, unsigned* size);
int serial_set_config(device_file* f, const serial_config* config, unsigned size);

// COMMTIMEOUTS.
struct serial_timeouts {
    unsigned read_interval;         // ReadIntervalTimeout
    unsigned read_total_multiplier; // ReadTotalTimeoutMultiplier
    unsigned read_total_constant;   // ReadTotalTimeoutConstant
    unsigned write_total_multiplier;// WriteTotalTimeoutMultiplier
    unsigned write_total_constant;  // WriteTotalTimeoutConstant
};
// GetCommTimeouts / SetCommTimeouts. 1 on success.
int serial_get_timeouts(device_file* f, serial_timeouts* t);
int serial_set_timeouts(device_file* f, const serial_timeouts* t);

// EscapeCommFunction codes.
enum {
    SERIAL_SETRTS = 3, // SETRTS
    SERIAL_CLRRTS = 4, // CLRRTS
    SERIAL_SETDTR = 5, // SETDTR
    SERIAL_CLRDTR = 6, // CLRDTR
};
// EscapeCommFunction (f, function). 1 on success.
int serial_escape(device_file* f, unsigned function);
