/* Loaded into every window manager the tests start (LD_PRELOAD): every event it reads from the
 * X server is handed over late, as on a loaded desktop, by as many milliseconds as the file
 * HALVENOR_TEST_WM_DELAY_FILE holds when the event is read (so that a test can slow a running
 * window manager down), else HALVENOR_TEST_WM_DELAY_MS. What the window manager does and the
 * order it does it in stay its own; only its pace changes. Built without sanitizers: the window
 * manager is not.
 *
 * Xlib window managers (and GTK ones) read events with XNextEvent; XCB ones (awesome, i3,
 * kwin through Qt) with xcb_wait_for_event and xcb_poll_for_event. Xlib itself reads through
 * those XCB calls too, so an event that XCB hands to Xlib is not held there as well. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

typedef int (*NextEventFn)(Display*, XEvent*);
typedef xcb_generic_event_t* (*XcbEventFn)(xcb_connection_t*);

static long delayFromFile(const char* path) {
    long delay = 0;
    FILE* file = fopen(path, "r");
    if (file) {
        if (fscanf(file, "%ld", &delay) != 1)
            delay = 0;
        fclose(file);
    }
    return delay < 0 ? 0 : delay;
}

static long delayMs(void) {
    const char* path = getenv("HALVENOR_TEST_WM_DELAY_FILE");
    if (path)
        return delayFromFile(path);
    static long delay = -1;
    if (delay < 0) {
        const char* text = getenv("HALVENOR_TEST_WM_DELAY_MS");
        delay = text ? strtol(text, NULL, 10) : 0;
        if (delay < 0)
            delay = 0;
    }
    return delay;
}

static void holdBack(void) {
    const long delay = delayMs();
    if (delay > 0) {
        struct timespec left = {delay / 1000, (delay % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0) {
        }
    }
}

static int calledFromXlib(const void* returnAddress) {
    Dl_info info;
    return dladdr(returnAddress, &info) && info.dli_fname &&
           strstr(info.dli_fname, "libX11.so") != NULL;
}

static xcb_generic_event_t* lateXcbEvent(xcb_generic_event_t* event, const void* returnAddress) {
    if (event && !calledFromXlib(returnAddress))
        holdBack();
    return event;
}

int XNextEvent(Display* display, XEvent* event) {
    static NextEventFn next = NULL;
    if (!next)
        next = (NextEventFn)dlsym(RTLD_NEXT, "XNextEvent");
    const int result = next(display, event);
    holdBack();
    return result;
}

xcb_generic_event_t* xcb_wait_for_event(xcb_connection_t* connection) {
    static XcbEventFn next = NULL;
    if (!next)
        next = (XcbEventFn)dlsym(RTLD_NEXT, "xcb_wait_for_event");
    return lateXcbEvent(next(connection), __builtin_return_address(0));
}

xcb_generic_event_t* xcb_poll_for_event(xcb_connection_t* connection) {
    static XcbEventFn next = NULL;
    if (!next)
        next = (XcbEventFn)dlsym(RTLD_NEXT, "xcb_poll_for_event");
    return lateXcbEvent(next(connection), __builtin_return_address(0));
}

xcb_generic_event_t* xcb_poll_for_queued_event(xcb_connection_t* connection) {
    static XcbEventFn next = NULL;
    if (!next)
        next = (XcbEventFn)dlsym(RTLD_NEXT, "xcb_poll_for_queued_event");
    return lateXcbEvent(next(connection), __builtin_return_address(0));
}
