#pragma once
// The install-path rule of the installer library, with the charset as a parameter (the exported
// KyrIsPathValid passes the charset of the user's locale). Pure; any thread may call it.

// Valid when the path is not null or empty, holds neither ';' nor '%', and converts exactly into
// the charset (the text ends at its first zero unit).
bool KyrSetupIsPathValidIn(const char16_t* path, const char* charset);
