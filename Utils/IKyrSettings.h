#pragma once
// IKyrSettings: named records of text values, addressed by name or by an id that indexes the owner's
// table of record names; IKyrSettingsSection is the same interface on a reference-counted object.
// Conversions of values to numbers are the callers' business. Any thread may call any operation.

#include <string>

#include "Utils/CKyrRefTarget.h"
#include "Utils/CKyrSmartPtr.h"

struct IKyrSettingsSection;

struct IKyrSettings
{
    virtual ~IKyrSettings() = default;

    virtual std::string GetValue(int id) = 0;
    virtual std::string GetValue(const std::string& name) = 0;
    virtual std::wstring GetValueW(int id) = 0;
    virtual std::wstring GetValueW(const std::string& name) = 0;
    virtual void SetValueW(int id, const std::wstring& value) = 0;
    virtual void SetValue(int id, const std::string& value) = 0;
    virtual void SetValueW(const std::string& name, const std::wstring& value) = 0;
    virtual void SetValue(const std::string& name, const std::string& value) = 0;
    virtual CKyrSmartPtr<IKyrSettingsSection> GetSection(int id) = 0;
    virtual CKyrSmartPtr<IKyrSettingsSection> GetSection(const std::string& name) = 0;
    virtual bool LoadBuffer(const char* data, int size, bool replace) = 0;
    virtual bool SaveFile(const std::wstring& path) = 0;
    virtual int GetRecordsCount() = 0;
    virtual int GetValuesCount(int id) = 0;
    virtual int GetValuesCount(const std::string& name) = 0;
    virtual std::string GetValueAt(int id, int index) = 0;
    virtual std::string GetValueAt(const std::string& name, int index) = 0;
    virtual std::wstring GetValueWAt(int id, int index) = 0;
    virtual std::wstring GetValueWAt(const std::string& name, int index) = 0;
    virtual void SetValueWAt(int id, int index, const std::wstring& value) = 0;
    virtual void SetValueAt(int id, int index, const std::string& value) = 0;
    virtual void SetValueWAt(const std::string& name, int index, const std::wstring& value) = 0;
    virtual void SetValueAt(const std::string& name, int index, const std::string& value) = 0;
};

struct IKyrSettingsSection : public IKyrSettings, public CKyrRefTarget
{
};
