// platform/lock.h - the lock that makes run-log appends and the upload's emptying exclusive.
#pragma once

// A statically initialised SRWLOCK taken exclusively (AcquireSRWLockExclusive /
// ReleaseSRWLockExclusive). Not recursive.
void run_log_lock(void);
void run_log_unlock(void);
