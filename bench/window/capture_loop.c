/* Captures one X window over and over and prints "<realtime ns> <picture hash>" each time the
 * picture changes. Ends once the picture has changed at least once (away from the freshly mapped
 * window) and then stayed the same for SETTLE ms, or after LIMIT ms. A capture costs about a
 * millisecond, against a few hundred for xwd on a busy machine.
 *   capture-loop WINDOW-ID SETTLE-MS LIMIT-MS */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static int ignore_errors(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  return 0; /* a window not yet viewable: no picture this time */
}

static int64_t now_ns(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static uint64_t picture_hash(Display *d, Window w, int *ok) {
  XWindowAttributes a;
  *ok = 0;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable)
    return 0;
  XImage *img = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
  if (img == NULL)
    return 0;
  uint64_t h = 1469598103934665603ull;
  const size_t n = (size_t)img->bytes_per_line * (size_t)img->height;
  for (size_t i = 0; i < n; ++i)
    h = (h ^ (unsigned char)img->data[i]) * 1099511628211ull;
  XDestroyImage(img);
  *ok = 1;
  return h;
}

int main(int argc, char **argv) {
  if (argc != 4)
    return 2;
  const Window w = (Window)strtoul(argv[1], NULL, 0);
  const int64_t settle = atoll(argv[2]) * 1000000, limit = atoll(argv[3]) * 1000000;
  Display *d = XOpenDisplay(NULL);
  if (d == NULL)
    return 1;
  XSetErrorHandler(ignore_errors);
  const int64_t start = now_ns(CLOCK_MONOTONIC);
  int64_t since = start;
  uint64_t last = 0;
  int seen = 0, changes = 0;
  const struct timespec pause = {0, 2000000};
  while (now_ns(CLOCK_MONOTONIC) - start < limit) {
    int ok;
    const uint64_t h = picture_hash(d, w, &ok);
    const int64_t mono = now_ns(CLOCK_MONOTONIC);
    if (ok && (!seen || h != last)) {
      printf("%lld %016llx\n", (long long)now_ns(CLOCK_REALTIME), (unsigned long long)h);
      fflush(stdout);
      changes += seen;
      seen = 1;
      last = h;
      since = mono;
    } else if (ok && changes > 0 && mono - since >= settle) {
      break;
    }
    nanosleep(&pause, NULL);
  }
  XCloseDisplay(d);
  return 0;
}
