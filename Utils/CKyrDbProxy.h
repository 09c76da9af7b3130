#pragma once
// CKyrDbProxy: the abstract face of a database connection. Callers talk to the database through its
// virtual operations only; the connection class implements them. The proxy itself adds two
// operations on top: reading a whole result set into records (SelectRecords) and calling a stored
// procedure described by a parameter record (CallRpc).
//
// Held by CKyrSmartPtr. A connection belongs to the thread that uses it, so each proxy is used by one
// thread at a time; the record receivers and factories are borrowed for the duration of a call.

#include <string>
#include <vector>

#include "Utils/CKyrDbRecord.h"
#include "Utils/CKyrOleDbParam.h"
#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrSmartPtr.h"
#include "Utils/CKyrVariant.h"
#include "Utils/IKyrDbCursor.h"
#include "Utils/IKyrRpcCallParams.h"
#include "Utils/TKyrDbId.h"

class CKyrDbProxy : public CKyrRefTarget
{
public:
    // Command parameters in the order of the command text's markers.
    typedef std::vector<CKyrSmartPtr<CKyrOleDbParam>> TParams;
    // One factory per record that a row fills, in column order.
    typedef std::vector<CKyrDbRecord::TCreateSmart> TRecordFactories;

    // Takes each record that a row filled, in the order of the factories.
    class IRecordReceiver
    {
    public:
        virtual void OnRecord(CKyrSmartPtr<CKyrMetaInfoBaseClass> record) = 0;

    protected:
        virtual ~IRecordReceiver() = default;
    };

    // Runs a command that yields no rows; a missing table is no failure with ignoreMissingTable.
    virtual bool ExecuteCommand(const std::wstring& text, const TParams& params, bool ignoreMissingTable) = 0;
    // Runs the query and hands every row's records to the receiver, then releases the cursor. False
    // when the query fails or a row could not be read (the rows read before it stay with the
    // receiver); otherwise the release's result.
    virtual bool SelectRecords(const std::wstring& text, const TParams& params, IRecordReceiver& receiver,
                               const TRecordFactories& factories);
    // The open result set of a query, or null.
    virtual CKyrSmartPtr<IKyrDbCursor> ExecuteQuery(const std::wstring& text, const TParams& params) = 0;
    // Reads the next row: makes one record per factory, fills them from the row's columns side by side
    // and hands each to the receiver. True while a row was read.
    virtual bool ReadRow(CKyrSmartPtr<IKyrDbCursor> cursor, IRecordReceiver& receiver,
                         const TRecordFactories& factories) = 0;
    virtual bool ReleaseCursor(CKyrSmartPtr<IKyrDbCursor> cursor) = 0;
    // Calls the procedure with the parameters; id receives the id it gives back (-1 for none).
    virtual bool CallProcedure(const std::wstring& procedure, const TParams& params, TKyrDbId& id) = 0;

    // Calls the procedure that the record describes (its class name), its members as parameters in
    // registration order. result: the id the procedure gave, NULL when it gave none, or -1 (not NULL)
    // when the call failed, which is logged once more here.
    static void CallRpc(CKyrVariant<TKyrDbId>& result, const IKyrRpcCallParams& params, CKyrDbProxy& proxy);
};
