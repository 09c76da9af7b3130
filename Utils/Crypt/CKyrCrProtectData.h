#pragma once
// CKyrCrProtectData: decryption of a blob protected for the current user (the saved password).
// Static members only; any thread.

#include <vector>

class CKyrCrProtectData
{
public:
    // Zero bytes give an empty result. A blob made by another user, under another key or altered
    // fails (logged with the system's code).
    [[nodiscard]] static bool Unprotect(const void* data, int size, std::vector<char>& out);
};
