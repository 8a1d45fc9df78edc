/*
 * One exclusive lock for the process; a holder must not lock again.
 */
#include "../lock.h"

#include <windows.h>

static SRWLOCK run_log_srw = SRWLOCK_INIT;

void run_log_lock(void) { AcquireSRWLockExclusive(&run_log_srw); }
void run_log_unlock(void) { ReleaseSRWLockExclusive(&run_log_srw); }
