#pragma once
// A terminal program's interruption: from KyrCatchInterrupts to the end of the process, Ctrl-C
// (SIGINT) and SIGTERM only set a flag that the program looks at where it can stop cleanly, instead
// of ending it where it stands; one that comes while the program ends (a second Ctrl-C, or the one
// its parent passes on after the terminal sent it to both) changes nothing of how it ends. The flag
// stays set once set. Programs started meanwhile get the default handling (handlers do not survive
// exec). Catch on the main thread; KyrInterrupted on any.

#include "Platform/KyrWinTypes.h"

void KyrCatchInterrupts();
bool KyrInterrupted();

// Waits until the process (one this program started) has ended and gives its exit code (128 + N for
// a process that signal N ended), as a program that another one continues waits in the foreground:
// every Ctrl-C and SIGTERM this program caught since KyrCatchInterrupts, before the wait and during
// it, is passed on to the process, one signal for each caught. False (last error set) when the wait
// failed or the exit code cannot be read.
bool KyrWaitPassingInterrupts(HANDLE process, DWORD& exitCode);
