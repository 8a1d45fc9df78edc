// Inside the POSIX platform: which of the run-time entry points that Windows code looks up
// this system lacks. The device backend answers (the simulated PC can hide any of them; a
// real Linux machine lacks none).
#pragma once

// 1 when the entry point named by word ("precise_clock", "timer", "winmm", "tcp_table",
// "iphlpapi", "cfgmgr32", "get_property", "open_key", "ntdll", "nt_query_key") is missing.
int entry_point_hidden(const char* word);
