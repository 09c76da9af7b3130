#pragma once
// CKyrXmlSettings: the settings object behind IKyrSettings, read from and written to an XML file of
// named records (each a list of text values), optionally grouped in named sections that are
// CKyrXmlSettings objects themselves and share their parent's document. Records and sections are
// found by name without regard to ASCII letter case, or by an id that indexes the owner's table of
// record names. Three settings files may instead be stored scrambled (".dat", XORed with a 311-byte
// key of their own), see LoadFile.
//
// Owned through CKyrSmartPtr (or directly by an owner). Any thread may call any operation; each
// object takes its own re-entrant lock. Loads and saves of one tree of objects (a settings object
// and its sections) are made from one thread at a time, since they share one document.

#include <map>
#include <string>
#include <vector>

#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/IKyrSettings.h"
#include "Utils/IKyrXmlDocument.h"

class CKyrXmlSettings : public IKyrSettingsSection
{
public:
    // One record: its values in file order, its element tag and its name as first met.
    class CRecordsValuesContainer : public CKyrRefTarget
    {
    public:
        CRecordsValuesContainer(const std::string& elementName, const std::string& name)
            : m_elementName(elementName), m_name(name)
        {
        }
        virtual int GetSize() const { return static_cast<int>(m_values.size()); }
        // Grows the list with empty values up to index, then sets it. Precondition: index >= 0.
        void SetValueAt(int index, const std::wstring& value);

        std::vector<std::wstring> m_values;
        std::string m_elementName;
        std::string m_name;
    };

    // A settings file that may be stored scrambled: its plain and scrambled file names and its key.
    struct SScrambledFile
    {
        const char* plainName;
        const char* scrambledName;
        const unsigned char* key; // SCRAMBLE_KEY_SIZE bytes
    };
    static constexpr int SCRAMBLE_KEY_SIZE = 311;
    static constexpr int SCRAMBLED_FILE_COUNT = 3;
    // The table of scrambled files, in the order LoadFile tries them.
    static const SScrambledFile* GetScrambledFiles();
    // XORs byte i with key byte (i mod 311); its own inverse, so it both scrambles and descrambles.
    static void Scramble(char* data, size_t size, const unsigned char* key);

    CKyrXmlSettings();
    // A section: the tag of its element, its name as written, the parent's document and names.
    CKyrXmlSettings(const std::string& rootTag, const std::string& sectionName,
                    CKyrSmartPtr<IKyrXmlDocument> document, const std::vector<std::string>& names);
    ~CKyrXmlSettings() override;
    CKyrXmlSettings(const CKyrXmlSettings&) = delete;
    CKyrXmlSettings& operator=(const CKyrXmlSettings&) = delete;

    std::string GetValue(int nRecordId) override;
    std::string GetValue(const std::string& name) override;
    std::wstring GetValueW(int nRecordId) override;
    std::wstring GetValueW(const std::string& name) override;
    void SetValueW(int _recordId, const std::wstring& value) override;
    void SetValue(int _recordId, const std::string& value) override;
    void SetValueW(const std::string& name, const std::wstring& value) override;
    void SetValue(const std::string& name, const std::string& value) override;
    CKyrSmartPtr<IKyrSettingsSection> GetSection(int nSectionId) override;
    CKyrSmartPtr<IKyrSettingsSection> GetSection(const std::string& name) override;
    bool LoadBuffer(const char* data, int size, bool replace) override;
    bool SaveFile(const std::wstring& path) override;
    int GetRecordsCount() override;
    int GetValuesCount(int nRecordId) override;
    int GetValuesCount(const std::string& name) override;
    std::string GetValueAt(int nRecordId, int nRecord) override;
    std::string GetValueAt(const std::string& name, int nRecord) override;
    std::wstring GetValueWAt(int nRecordId, int nRecord) override;
    std::wstring GetValueWAt(const std::string& name, int nRecord) override;
    void SetValueWAt(int _recordId, int nRecord, const std::wstring& value) override;
    void SetValueAt(int _recordId, int nRecord, const std::string& value) override;
    void SetValueWAt(const std::string& name, int nRecord, const std::wstring& value) override;
    void SetValueAt(const std::string& name, int nRecord, const std::string& value) override;

    // Replaces the table of record names and the tag of records made by setters, then reads the
    // file. Merges into what is held: values of a record named again are appended. When the path
    // names one of the scrambled files and its ".dat" counterpart exists, that is read instead (in
    // replace mode), with no fallback to the plain file.
    bool LoadFile(const std::wstring& path, const char* const* names, int count, const std::string& recordElementName);
    // Replaces the table of record names and the tag of records made by setters, as LoadFile does,
    // without reading a file (for records made before their file exists).
    void SetRecordNames(const char* const* names, int count, const std::string& recordElementName);
    // Empties the records and sections and clears the document.
    void Clear();

    // The document the object reads and writes through (its root's tag and attributes are the ones
    // SaveFile writes).
    CKyrSmartPtr<IKyrXmlDocument> GetXmlDocument();

    // The names of the records held, as first written, in no particular order.
    std::vector<std::string> GetRecordNames();

    // The section's name as written in the file (empty for a top-level object).
    const std::string& GetSectionName() const { return m_sectionName; }

private:
    // Reads the elements from the iterator's node on into this object. The caller holds the lock.
    bool ReadElements(IKyrXmlDocumentIterator* iterator, bool replace);
    // Appends this object's sections and records under the iterator's node. The caller holds the lock.
    void WriteElements(IKyrXmlDocumentIterator* iterator);
    // Empties both maps, leaving the document alone (it may be the one being read).
    void ClearMaps();
    bool LoadScrambled(const std::wstring& path, const unsigned char* key);
    // The record name of an id; false (the caller has logged its assertion) when out of range.
    bool NameOf(int id, std::string& name);

    // Set at construction.
    std::string m_rootName;
    std::string m_sectionName;
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;

    // Guarded by m_lock.
    std::string m_recordElementName;
    std::vector<std::string> NAMES;
    CKyrSmartPtr<IKyrXmlDocument> m_xmlDocument;
    std::map<std::string, CKyrSmartPtr<CKyrXmlSettings>> m_sections;
    std::map<std::string, CKyrSmartPtr<CRecordsValuesContainer>> m_records;
};
