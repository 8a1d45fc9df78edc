// sim/loader/board_watch.h - the stand-in Loader's eye on the USB bus: it scans the device
// registry for boards in their bootloader, counts them online and offline (board_presence.h),
// and in automatic mode programs the loaded, readable file into each one that is online.
#pragma once

// Starts the watcher on a thread of its own, scanning every period_ms. The registry and its
// hooks belong to that thread from then on.
void board_watch_start(int period_ms);
