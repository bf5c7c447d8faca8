// Keyboard polling: the next character waiting on a terminal's standard input, without
// blocking.
#pragma once

constexpr int KBD_EMPTY = -1;

// The next waiting character of standard input, or KBD_EMPTY when none waits or standard
// input is not a terminal.
int kbdPoll();
