/*
 * Builds the Windows lock inside the caller's own storage, so nothing is allocated.
 * critical_section_init must run before the first enter, and the thread that entered must leave.
 */
#include "../critical_section.h"

#include <windows.h>

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(critical_section::storage), "lock storage too small");
static_assert(alignof(CRITICAL_SECTION) <= alignof(critical_section), "lock storage misaligned");

static CRITICAL_SECTION* cs_of(critical_section* cs) { return (CRITICAL_SECTION*)(void*)cs->storage; }

void critical_section_init(critical_section* cs) { InitializeCriticalSection(cs_of(cs)); }
void critical_section_enter(critical_section* cs) { EnterCriticalSection(cs_of(cs)); }
void critical_section_leave(critical_section* cs) { LeaveCriticalSection(cs_of(cs)); }
