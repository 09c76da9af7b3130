#include "Utils/Serializers/CKyrSerMemReader.h"

#include "Utils/IKyrLog.h"

bool CKyrSerMemReader::CheckRead(int _size)
{
    if (_size <= 0) {
        KyrAssert(_size > 0);
        return false;
    }
    if (m_error) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_RECEIVE_BUFFER,
                    "Serializer is called after error was already detected, class: %s", GetClassName());
        return false;
    }
    if (m_blockLimitIsSet) {
        if (m_skipPending) {
            KyrAssert(false);
            m_error = true;
            return false;
        }
        if (_size > m_blockBytesLeft) {
            KYR_LOG_SRC(BadInputLevel(), KYR_LOGSRC_RECEIVE_BUFFER, "Read exceeds block limit, requested: %i, allowed: %i",
                        _size, m_blockBytesLeft);
            m_error = true;
            return false;
        }
    }
    return true;
}

void CKyrSerMemReader::Consumed(int size)
{
    if (m_blockLimitIsSet)
        m_blockBytesLeft -= size;
}

void CKyrSerMemReader::SetBlockLimit(int size)
{
    KyrAssert(!m_blockLimitIsSet);
    m_blockLimitIsSet = true;
    m_blockBytesLeft = size < 0 ? 0 : size;
    m_skipPending = false;
}

void CKyrSerMemReader::ResetBlockLimit()
{
    if (m_blockLimitIsSet && m_error) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_RECEIVE_BUFFER, "Reset detected error");
        m_error = false;
    }
    m_blockLimitIsSet = false;
    m_blockBytesLeft = 0;
    m_skipPending = false;
}

int CKyrSerMemReader::GetBlockLimit()
{
    KyrAssert(m_blockLimitIsSet);
    return m_blockLimitIsSet ? m_blockBytesLeft : 0;
}

bool CKyrSerMemReader::IsBlockEnd()
{
    KyrAssert(m_blockLimitIsSet);
    return !m_blockLimitIsSet || m_blockBytesLeft == 0;
}

bool CKyrSerMemReader::IsSkipPending()
{
    KyrAssert(m_blockLimitIsSet);
    return m_skipPending;
}

void CKyrSerMemReader::SetError()
{
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_RECEIVE_BUFFER, "SetError() is called");
    m_error = true;
}
