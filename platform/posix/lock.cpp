/*
 * One process-wide mutex; a thread holding it must not lock again.
 */
#include "../lock.h"

#include <pthread.h>

static pthread_mutex_t run_log_mutex = PTHREAD_MUTEX_INITIALIZER;

void run_log_lock(void) { pthread_mutex_lock(&run_log_mutex); }
void run_log_unlock(void) { pthread_mutex_unlock(&run_log_mutex); }
