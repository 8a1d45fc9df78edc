/*
 * Keeps a pthread mutex inside the caller's critical_section storage; init must run before the
 * first enter or leave.
 */
#include "../critical_section.h"

#include <pthread.h>

// The mutex is built in place, so a smaller storage would let the pthread calls write past it.
static_assert(sizeof(pthread_mutex_t) <= sizeof(critical_section::storage), "lock storage too small");
static_assert(alignof(pthread_mutex_t) <= alignof(critical_section), "lock storage misaligned");

static pthread_mutex_t* mutex_of(critical_section* cs) { return (pthread_mutex_t*)(void*)cs->storage; }

// Recursive, as a critical section is for the thread that holds it.
void critical_section_init(critical_section* cs)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex_of(cs), &a);
    pthread_mutexattr_destroy(&a);
}

// A thread that entered twice must leave twice before another gets in.
void critical_section_enter(critical_section* cs) { pthread_mutex_lock(mutex_of(cs)); }
void critical_section_leave(critical_section* cs) { pthread_mutex_unlock(mutex_of(cs)); }
