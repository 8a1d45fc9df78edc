// The simulated PC's switches for the run-time entry points that Windows code looks up.
// QUIBEX_SIM_HIDE lists, separated by commas, the entry points this simulated PC lacks:
// "precise_clock", "timer" (the 1 ms timer request), "tcp_table", "winmm", "iphlpapi",
// and for the device tree "cfgmgr32", "get_property", "open_key", "ntdll", "nt_query_key".
// The simulated PC's host adds the entry points its world hides ("simpc fault hide ...").
#pragma once

// 1 when the word appears in QUIBEX_SIM_HIDE.
int sim_hidden(const char* word);
