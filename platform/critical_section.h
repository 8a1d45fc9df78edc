// platform/critical_section.h - the ring locks of the serial monitor (kernel32 critical sections).
#pragma once

// Storage for one lock, owned by the caller (static in the rings); the backend keeps its
// CRITICAL_SECTION inside.
struct critical_section {
    alignas(16) unsigned char storage[64];
};

// InitializeCriticalSection. Call once before the lock is shared.
void critical_section_init(critical_section* cs);
// EnterCriticalSection / LeaveCriticalSection.
void critical_section_enter(critical_section* cs);
void critical_section_leave(critical_section* cs);
