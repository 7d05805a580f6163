/* Loaded into every window manager the tests start (LD_PRELOAD): every event it reads from the
 * X server is handed over late, as on a loaded desktop, by as many milliseconds as the file
 * HALVENOR_TEST_WM_DELAY_FILE holds when the event is read (so that a test can slow a running
 * window manager down; no file is 0), else HALVENOR_TEST_WM_DELAY_MS. An event costs a stat of
 * the file: it is read again only once its inode, size or modification time differ from the last
 * read. What the window manager does and the order it does it in stay its own; only its pace
 * changes. Built without sanitizers: the window manager is not.
 *
 * Xlib window managers (and GTK ones) read events with XNextEvent; XCB ones (awesome, i3,
 * kwin through Qt) with xcb_wait_for_event and xcb_poll_for_event. Xlib itself reads through
 * those XCB calls too, so an event that XCB hands to Xlib is not held there as well. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

typedef int (*NextEventFn)(Display*, XEvent*);
typedef xcb_generic_event_t* (*XcbEventFn)(xcb_connection_t*);

/* The delay file as it was when last read, and what it held. That file is kept open, so that its
 * inode number cannot go to a file that replaces it (ext4 hands freed numbers out again): a
 * replacement always has another. The lock is for window managers that read events on more than
 * one thread. */
static pthread_mutex_t lastReadLock = PTHREAD_MUTEX_INITIALIZER;
static int lastReadFile = -1;
static struct stat lastRead;
static long lastReadDelay = 0;

static int unchanged(const struct stat* now, const struct stat* before) {
    return now->st_dev == before->st_dev && now->st_ino == before->st_ino &&
           now->st_size == before->st_size && now->st_mtim.tv_sec == before->st_mtim.tv_sec &&
           now->st_mtim.tv_nsec == before->st_mtim.tv_nsec;
}

/* The number at the start of the file; 0 when there is none, or it is below 0. */
static long readDelay(int file) {
    char text[32];
    const ssize_t length = pread(file, text, sizeof text - 1, 0);
    if (length <= 0)
        return 0;
    text[length] = '\0';
    char* end = text;
    const long delay = strtol(text, &end, 10);
    return end == text || delay < 0 ? 0 : delay;
}

static void forgetLastRead(void) {
    struct stat held;
    /* Closed only while it is still the file read: had the window manager closed it itself, the
     * number could be one of its own descriptors by now. */
    if (lastReadFile >= 0 && fstat(lastReadFile, &held) == 0 && held.st_dev == lastRead.st_dev &&
        held.st_ino == lastRead.st_ino)
        close(lastReadFile);
    lastReadFile = -1;
    lastReadDelay = 0;
}

static long delayFromFile(const char* path) {
    pthread_mutex_lock(&lastReadLock);
    struct stat now;
    if (stat(path, &now) != 0) {
        forgetLastRead();
    } else if (lastReadFile < 0 || !unchanged(&now, &lastRead)) {
        /* What is read and the stat it is remembered by are of the same file, even when a
         * writer replaces it meanwhile. */
        const int file = open(path, O_RDONLY | O_CLOEXEC);
        struct stat opened;
        if (file >= 0 && fstat(file, &opened) == 0) {
            forgetLastRead();
            lastReadFile = file;
            lastRead = opened;
            lastReadDelay = readDelay(file);
        } else {
            if (file >= 0)
                close(file);
            forgetLastRead();
        }
    }
    const long delay = lastReadDelay;
    pthread_mutex_unlock(&lastReadLock);
    return delay;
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
    /* The window manager may look at errno after the call it made. */
    const int callersErrno = errno;
    const long delay = delayMs();
    if (delay > 0) {
        struct timespec left = {delay / 1000, (delay % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0) {
        }
    }
    errno = callersErrno;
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
