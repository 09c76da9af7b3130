/*
 * Scans for the forbidden characters first, then runs a trial conversion that asks for no output,
 * so only its success counts.
 */
#include "KyrSetup/KyrSetupPath.h"

#include "KyrSetup/KyrSetupText.h"

bool KyrSetupIsPathValidIn(const char16_t* path, const char* charset)
{
    size_t length = KyrSetupTextLength(path);
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (path[i] == u';' || path[i] == u'%')
            return false;
    }
    return KyrSetupConvert(path, length, charset, nullptr);
}
