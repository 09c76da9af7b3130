#pragma once
// CKyrSerMemReader: base of the memory readers. Holds the error state and the block limit: the
// receiver announces that the next n bytes form one block (SetBlockLimit), reads inside it, and may
// skip or XOR-decode the rest. A failed read sets the error flag and every later read is refused,
// until ResetBlockLimit closes a block that had a limit: one bad record does not poison the stream,
// while an error outside any block is final.
//
// One thread at a time (the connection's receive path).

#include <cstdint>

#include "Utils/Serializers/CKyrSerializer.h"

class CKyrSerMemReader : public CKyrSerializer::ISource
{
public:
    explicit CKyrSerMemReader(bool warn = false) : m_warn(warn) {}
    ~CKyrSerMemReader() override = default;

    void SetBlockLimit(int size);
    void ResetBlockLimit();
    // True while a block limit is set (a frame or record is in progress).
    bool IsBlockLimitSet() const { return m_blockLimitIsSet; }
    // Bytes left in the block.
    int GetBlockLimit();
    bool IsBlockEnd();
    // True while a skip waits for bytes not received yet.
    bool IsSkipPending();
    void SetError();
    bool HasError() const { return m_error; }
    // Warning level instead of a plain line for bad-input lines.
    void SetWarn(bool warn) { m_warn = warn; }

    // The concrete reader's name, for log lines.
    virtual const char* GetClassName() const = 0;

protected:
    // The check before every read of _size bytes; logs and sets the error flag on refusal.
    bool CheckRead(int _size);
    // Accounts a successful read of size bytes against the block.
    void Consumed(int size);
    int BadInputLevel() const { return m_warn ? KYR_LOG_WARNING : KYR_LOG_LINE; }

    bool m_blockLimitIsSet = false;
    int m_blockBytesLeft = 0;
    bool m_skipPending = false;
    bool m_warn;
    bool m_error = false;
};
