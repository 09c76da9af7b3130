#pragma once
// A terminal program's interruption: between KyrCatchInterrupts and KyrReleaseInterrupts, Ctrl-C
// (SIGINT) and SIGTERM only set a flag that the program looks at where it can stop cleanly, instead
// of ending it where it stands. The flag stays set once set. Programs started meanwhile get the
// default handling (handlers do not survive exec). Catch and release on the main thread;
// KyrInterrupted on any.

void KyrCatchInterrupts();
// The handling from before KyrCatchInterrupts.
void KyrReleaseInterrupts();
bool KyrInterrupted();
