#include "console/kbd_lib.h"

#include <sys/ioctl.h>
#include <unistd.h>

int kbdPoll() {
    if (!::isatty(0)) return KBD_EMPTY;
    int n = 0;
    if (::ioctl(0, FIONREAD, &n) != 0 || n < 1) return KBD_EMPTY;
    // One byte straight from the descriptor: a buffered stream read would pull every waiting
    // byte into the stream's buffer, where the next byte count no longer sees them.
    unsigned char c = 0;
    if (::read(0, &c, 1) != 1) return KBD_EMPTY;
    return c;
}
