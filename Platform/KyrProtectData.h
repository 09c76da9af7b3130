#pragma once
// Per-user protection of small secrets (a saved password): the stand-in of the system's data
// protection. A blob is "KDP1", the protecting user's uid, a 12-byte nonce, the AES-256-GCM
// ciphertext and its 16-byte tag; the magic and the uid are authenticated with it. The 32-byte key
// lives in a per-user key file (mode 0600 in a 0700 folder): $KYR_DPAPI_DIR, else
// $XDG_CONFIG_HOME/kyr, else ~/.config/kyr; Protect creates it on first use, Unprotect never does.
// A blob made by another user, under another key, or altered in any byte fails.
//
// Failures return false and set the last error: NTE_BAD_KEY_STATE for another user's blob or a
// missing key, NTE_BAD_DATA for a malformed or altered blob, ERROR_ACCESS_DENIED for a key file that
// others could read or that belongs to someone else. Any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

bool KyrProtectData(const void* data, size_t size, std::vector<uint8_t>& blob);
bool KyrUnprotectData(const void* blob, size_t size, std::vector<uint8_t>& data);

// The key file of the calling user.
std::string KyrProtectDataKeyPath();
