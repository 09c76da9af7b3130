#pragma once
// IKyrDbCursor: an open result set of a query, read row by row through the proxy that made it
// (CKyrDbProxy::ReadRow). The proxy's implementation holds what it needs; the cursor is closed when
// its last reference goes. One thread at a time.

#include "Utils/CKyrRefTarget.h"

struct IKyrDbCursor : public CKyrRefTarget
{
    // Set by the proxy when reading a row failed (rather than the rows ending).
    bool m_readFailed = false;
};
