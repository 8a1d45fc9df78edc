// platform/thread.h - threads of the serial monitor's console relay (kernel32).
#pragma once

struct platform_thread;  // opaque; a running thread

// CreateThread(NULL, 0, ..., arg, 0, NULL) running body(arg) with the default stack size;
// null when the thread cannot be started.
platform_thread* thread_start(void (*body)(void* arg), void* arg);
// WaitForSingleObject(thread, INFINITE), then CloseHandle: waits for body to return. 1 on success.
int thread_join(platform_thread* t);
// CloseHandle: lets the thread run on without its handle.
void thread_detach(platform_thread* t);
