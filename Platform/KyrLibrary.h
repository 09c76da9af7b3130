#pragma once
// Libraries loaded at run time (the stand-in of LoadLibrary and GetProcAddress): dlopen and dlsym.
// A loaded library stays loaded for the life of the process. Any thread may call these.

#include <string>

// The library's handle, or null with the loader's message in error.
void* KyrLoadLibrary(const char* path, std::string& error);
// The same for the library file open at fd: that very file is loaded (through its name in /proc),
// whatever its path names by then.
void* KyrLoadLibraryFromFile(int fd, std::string& error);
// The address of an exported symbol, or null.
void* KyrGetProcAddress(void* library, const char* name);
