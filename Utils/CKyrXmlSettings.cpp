/*
 * Holds settings in two maps, records and sections, keyed by lower-cased name, and uses the XML
 * document as a carrier. A load parses text into the document, ReadElements copies it into the
 * maps and the tree is cleared; SaveFile builds the tree again from the maps. Operations by id
 * fetch a name from NAMES and go on by name, and the narrow-text ones convert and go on to
 * GetValueWAt and SetValueWAt. Walks over the tree lock the parent before its section. Locked
 * operations call one another, so the lock must stay re-entrant.
 */
#include "Utils/CKyrXmlSettings.h"

#include <climits>
#include <cstring>
#include <cwctype>

#include "Platform/KyrLogText.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/CKyrXmlDocument.h"
#include "Utils/IKyrLog.h"

namespace {

// True when the path is the plain name, or ends with it right after a separator (ASCII letter case
// ignored): "C:\Game\START.XML" matches "start.xml", "mystart.xml" does not.
bool PathNamesFile(const std::wstring& path, const char* plainName)
{
    // Widened byte by byte, which suits ASCII names only.
    std::wstring name(plainName, plainName + strlen(plainName));
    if (path.size() < name.size())
        return false;
    size_t offset = path.size() - name.size();
    for (size_t i = 0; i < name.size(); ++i) {
        // The 0x7F test is needed because towlower can turn a non-ASCII character, such as the
        // Kelvin sign, into an ASCII letter, which would then match.
        if (towlower(path[offset + i]) != towlower(name[i]) || path[offset + i] > 0x7F)
            return false;
    }
    // With offset 0 the test ends before path[offset - 1] is read. For "C:\Game\START.XML" and
    // "start.xml" the offset is 17 - 9 = 8, and path[7] is the separator.
    return offset == 0 || path[offset - 1] == L'\\' || path[offset - 1] == L'/';
}

// An id outside the table of names: logged as the assertion it is; the caller then does nothing.
void LogIdOutOfRange(const char* condition) { KYR_LOG(KYR_LOG_ERROR, "KyrAssert: %s", condition); }

} // namespace

void CKyrXmlSettings::CRecordsValuesContainer::SetValueAt(int index, const std::wstring& value)
{
    // Setting index 3 in a list of one value resizes it to 4, leaving indexes 1 and 2 as empty
    // strings. A negative index would turn into a huge size here, so SetValueWAt refuses it first.
    if (static_cast<size_t>(index) >= m_values.size())
        m_values.resize(static_cast<size_t>(index) + 1);
    m_values[static_cast<size_t>(index)] = value;
}

void CKyrXmlSettings::Scramble(char* data, size_t size, const unsigned char* key)
{
    // The key repeats: byte 310 uses key byte 310, byte 311 uses key byte 0 again.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ key[i % SCRAMBLE_KEY_SIZE]);
}

CKyrXmlSettings::CKyrXmlSettings()
    : m_rootName("root"), m_lock(CKyrMtCriticalSection::Create()), m_recordElementName("record"),
      m_xmlDocument(new CKyrXmlDocument())
{
}

// The document is shared with the parent, but the names are copied, so a later SetRecordNames on
// the parent does not change the ids of an existing section. Records made by setters in a section
// get the tag "record", whatever tag the parent uses.
CKyrXmlSettings::CKyrXmlSettings(const std::string& rootTag, const std::string& sectionName,
                                 CKyrSmartPtr<IKyrXmlDocument> document, const std::vector<std::string>& names)
    : m_rootName(rootTag), m_sectionName(sectionName), m_lock(CKyrMtCriticalSection::Create()),
      m_recordElementName("record"), NAMES(names), m_xmlDocument(document)
{
}

CKyrXmlSettings::~CKyrXmlSettings() { ClearMaps(); }

// Does not log a bad id itself, so that the caller can log the condition with its own parameter's
// name.
bool CKyrXmlSettings::NameOf(int id, std::string& name)
{
    auto lock = m_lock->MakeLock();
    if (id < 0 || id >= static_cast<int>(NAMES.size()))
        return false;
    // Copied out because the lock is released on return; the caller's operation by name then takes
    // it anew, and NAMES may have been replaced in between.
    name = NAMES[static_cast<size_t>(id)];
    return true;
}

// ---- operations by id: check the id, then the same operation by name ----

std::string CKyrXmlSettings::GetValue(int nRecordId) { return GetValueAt(nRecordId, 0); }

std::wstring CKyrXmlSettings::GetValueW(int nRecordId) { return GetValueWAt(nRecordId, 0); }

void CKyrXmlSettings::SetValueW(int _recordId, const std::wstring& value) { SetValueWAt(_recordId, 0, value); }

void CKyrXmlSettings::SetValue(int _recordId, const std::string& value) { SetValueAt(_recordId, 0, value); }

CKyrSmartPtr<IKyrSettingsSection> CKyrXmlSettings::GetSection(int nSectionId)
{
    std::string name;
    bool known = NameOf(nSectionId, name);
    if (!known)
        LogIdOutOfRange("nSectionId >=0 && nSectionId < (int)NAMES.size()");
    return known ? GetSection(name) : nullptr;
}

// The result is 0 both for an id outside the table and for a name without a record; the first case
// is logged.
int CKyrXmlSettings::GetValuesCount(int nRecordId)
{
    std::string name;
    bool known = NameOf(nRecordId, name);
    if (!known)
        LogIdOutOfRange("nRecordId >=0 && nRecordId < (int)NAMES.size()");
    return known ? GetValuesCount(name) : 0;
}

std::string CKyrXmlSettings::GetValueAt(int nRecordId, int nRecord)
{
    std::string name;
    bool known = NameOf(nRecordId, name);
    if (!known)
        LogIdOutOfRange("nRecordId >=0 && nRecordId < (int)NAMES.size()");
    return known ? GetValueAt(name, nRecord) : std::string();
}

std::wstring CKyrXmlSettings::GetValueWAt(int nRecordId, int nRecord)
{
    std::string name;
    bool known = NameOf(nRecordId, name);
    if (!known)
        LogIdOutOfRange("nRecordId >=0 && nRecordId < (int)NAMES.size()");
    return known ? GetValueWAt(name, nRecord) : std::wstring();
}

void CKyrXmlSettings::SetValueWAt(int _recordId, int nRecord, const std::wstring& value)
{
    std::string name;
    bool known = NameOf(_recordId, name);
    if (!known)
        LogIdOutOfRange("_recordId >=0 && _recordId < (int)NAMES.size()");
    if (known)
        SetValueWAt(name, nRecord, value);
}

void CKyrXmlSettings::SetValueAt(int _recordId, int nRecord, const std::string& value)
{
    std::string name;
    bool known = NameOf(_recordId, name);
    if (!known)
        LogIdOutOfRange("_recordId >=0 && _recordId < (int)NAMES.size()");
    if (known)
        SetValueAt(name, nRecord, value);
}

// ---- operations by name ----

std::string CKyrXmlSettings::GetValue(const std::string& name) { return GetValueAt(name, 0); }

std::wstring CKyrXmlSettings::GetValueW(const std::string& name) { return GetValueWAt(name, 0); }

void CKyrXmlSettings::SetValueW(const std::string& name, const std::wstring& value) { SetValueWAt(name, 0, value); }

void CKyrXmlSettings::SetValue(const std::string& name, const std::string& value) { SetValueAt(name, 0, value); }

// An unknown name gives a null pointer without a log line, so callers must test the result.
CKyrSmartPtr<IKyrSettingsSection> CKyrXmlSettings::GetSection(const std::string& name)
{
    auto lock = m_lock->MakeLock();
    auto it = m_sections.find(CKyrStrConversion::ToLower(name));
    if (it == m_sections.end())
        return nullptr;
    return CKyrSmartPtr<IKyrSettingsSection>(it->second.Get());
}

int CKyrXmlSettings::GetRecordsCount()
{
    auto lock = m_lock->MakeLock();
    return static_cast<int>(m_records.size());
}

CKyrSmartPtr<IKyrXmlDocument> CKyrXmlSettings::GetXmlDocument()
{
    auto lock = m_lock->MakeLock();
    return m_xmlDocument;
}

std::vector<std::string> CKyrXmlSettings::GetRecordNames()
{
    auto lock = m_lock->MakeLock();
    std::vector<std::string> names;
    for (const auto& [key, record] : m_records)
        names.push_back(record->m_name);
    return names;
}

int CKyrXmlSettings::GetValuesCount(const std::string& name)
{
    auto lock = m_lock->MakeLock();
    auto it = m_records.find(CKyrStrConversion::ToLower(name));
    return it != m_records.end() ? it->second->GetSize() : 0;
}

std::string CKyrXmlSettings::GetValueAt(const std::string& name, int nRecord)
{
    return CKyrStrConversion::WideToStr(GetValueWAt(name, nRecord));
}

std::wstring CKyrXmlSettings::GetValueWAt(const std::string& name, int nRecord)
{
    auto lock = m_lock->MakeLock();
    auto it = m_records.find(CKyrStrConversion::ToLower(name));
    // Reading never creates a record; a missing one is logged and reads as an empty string.
    if (it == m_records.end()) {
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_XML, "Can't find record with name '%s'!", name.c_str());
        return std::wstring();
    }
    // An element with a name and no further attribute makes a record without values. Asking for
    // its first value is normal and gives an empty string without an assertion.
    if (nRecord == 0 && it->second->GetSize() == 0)
        return std::wstring();
    KyrAssert(nRecord >= 0 && nRecord < it->second->GetSize());
    // Tested again after the assertion, so a bad index cannot reach the vector when KyrAssert
    // returns.
    if (nRecord < 0 || nRecord >= it->second->GetSize())
        return std::wstring();
    return it->second->m_values[static_cast<size_t>(nRecord)];
}

void CKyrXmlSettings::SetValueWAt(const std::string& name, int nRecord, const std::wstring& value)
{
    KyrAssert(nRecord >= 0);
    if (nRecord < 0)
        return;
    auto lock = m_lock->MakeLock();
    std::string key = CKyrStrConversion::ToLower(name);
    auto it = m_records.find(key);
    // The first write creates the record: the lower-cased name becomes the key, while the name as
    // given is kept for saving. Later writes in another letter case find the same record and leave
    // its stored name as it was.
    if (it == m_records.end())
        it = m_records.emplace(key, new CRecordsValuesContainer(m_recordElementName, name)).first;
    it->second->SetValueAt(nRecord, value);
}

void CKyrXmlSettings::SetValueAt(const std::string& name, int nRecord, const std::string& value)
{
    SetValueWAt(name, nRecord, CKyrStrConversion::StrToWide(value));
}

// ---- loading and saving ----

void CKyrXmlSettings::SetRecordNames(const char* const* names, int count, const std::string& recordElementName)
{
    // LoadFile calls this with the lock already held.
    auto lock = m_lock->MakeLock();
    m_recordElementName = recordElementName;
    NAMES.clear();
    // A null entry becomes an empty name instead of being skipped, so that ids keep their
    // positions: with "a", null, "c", id 2 is still "c".
    for (int i = 0; i < count; ++i)
        NAMES.push_back(names != nullptr && names[i] != nullptr ? names[i] : "");
}

bool CKyrXmlSettings::LoadFile(const std::wstring& path, const char* const* names, int count,
                               const std::string& recordElementName)
{
    auto lock = m_lock->MakeLock();
    SetRecordNames(names, count, recordElementName);

    const SScrambledFile* files = GetScrambledFiles();
    for (int i = 0; i < SCRAMBLED_FILE_COUNT; ++i) {
        if (!PathNamesFile(path, files[i].plainName))
            continue;
        // Swaps the file name and keeps the folder: the part cut off has the plain name's length,
        // which PathNamesFile has just matched at the end of the path.
        std::wstring scrambledPath = path.substr(0, path.size() - strlen(files[i].plainName)) +
                                     CKyrStrConversion::Utf8ToWide(files[i].scrambledName);
        if (CKyrFile::Exists(scrambledPath))
            return LoadScrambled(scrambledPath, files[i].key);
        // The path names this entry but has no scrambled counterpart, so the other entries are not
        // tried and the plain file is read below.
        break;
    }

    if (!m_xmlDocument->LoadFile(path)) {
        // Leaves no partly read tree behind. The records and sections held before the call stay as
        // they were, but the table of names is already the new one.
        m_xmlDocument->Clear();
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_XML,
                    "Setting's file '%ls' doesn't exists or some error occurred while reading file!", KyrLogText(path, KYR_LOG_PATH_BYTES).c_str());
        return false;
    }
    CKyrSmartPtr<IKyrXmlDocumentIterator> iterator = m_xmlDocument->CreateIterator();
    bool result = ReadElements(iterator, false);
    // The maps now hold copies, so the tree can go. The iterator does not own its node and must
    // not be used after this.
    m_xmlDocument->Clear();
    return result;
}

// Called by LoadFile with the lock held. Reads the whole file, descrambles it in memory and hands
// it to LoadBuffer in replace mode.
bool CKyrXmlSettings::LoadScrambled(const std::wstring& path, const unsigned char* key)
{
    CKyrFile file;
    if (!file.Open(path, GENERIC_READ, false, FILE_SHARE_READ, true))
        return false;
    int64_t size = file.GetSize(); // logs its failure
    if (size < 0)
        return false;
    // Read and LoadBuffer take the size as an int, so anything above INT_MAX has to be refused
    // before the casts below.
    if (size > INT_MAX) {
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_XML, "Setting's file '%ls' is too large: %lld bytes", KyrLogText(path, KYR_LOG_PATH_BYTES).c_str(),
                    static_cast<long long>(size));
        return false;
    }
    m_xmlDocument = new CKyrXmlDocument();
    if (size == 0) {
        // Nothing to parse: an empty document, without a parse error for it.
        m_xmlDocument->Clear();
        return true;
    }
    std::vector<char> buffer(static_cast<size_t>(size));
    // A short read fails the load before anything is parsed, so the records held stay unchanged.
    if (file.Read(buffer.data(), static_cast<int>(size)) != static_cast<int>(size))
        return false;
    file.Close();
    // Descrambled in place, since the same XOR restores the plain text.
    Scramble(buffer.data(), buffer.size(), key);
    return LoadBuffer(buffer.data(), static_cast<int>(size), true);
}

bool CKyrXmlSettings::LoadBuffer(const char* data, int size, bool replace)
{
    KyrAssert(size >= 0 && (data != nullptr || size == 0));
    // Null data is accepted with size 0 and is then read as an empty text.
    if (size < 0 || (data == nullptr && size != 0))
        return false;
    auto lock = m_lock->MakeLock();
    // The copy adds the terminating zero that the caller's buffer need not have. The parser gets a
    // C string, so text after a zero byte inside the data is not seen.
    std::string text(data != nullptr ? data : "", static_cast<size_t>(size));
    (void)m_xmlDocument->LoadFromString(text.c_str()); // a parse error is logged; what was parsed is read
    CKyrSmartPtr<IKyrXmlDocumentIterator> iterator = m_xmlDocument->CreateIterator();
    bool result = ReadElements(iterator, replace);
    m_xmlDocument->Clear();
    return result;
}

// Walks the siblings from the iterator's node on and calls itself for nested sections. A leaf
// element becomes a record and one with children a section; the two live in separate maps, so a
// record and a section may share a name. The continue statements jump to the loop condition, so
// they still move to the next sibling.
bool CKyrXmlSettings::ReadElements(IKyrXmlDocumentIterator* iterator, bool replace)
{
    if (iterator == nullptr)
        return true;
    do {
        const char* name = iterator->GetAttribute("name");
        if (name == nullptr)
            continue; // no name (or not an element): skipped with everything inside it
        std::string key = CKyrStrConversion::ToLower(name);
        // Any child node counts, so an element holding just text or a comment is taken as a
        // section, and that child is skipped for having no name.
        if (iterator->IsLeaf()) {
            auto it = m_records.find(key);
            // Without replace, two elements named "a" with the values 1 and 2 give the list 1, 2.
            // With replace, an element whose record exists starts the list afresh.
            if (it == m_records.end())
                it = m_records.emplace(key, new CRecordsValuesContainer(iterator->GetName(), name)).first;
            else if (replace)
                it->second->m_values.clear();
            CRecordsValuesContainer* record = it->second;
            // The first attribute is never a value, whatever its name; every later one is.
            iterator->GetFirstAttribute();
            // For name="a" x="1" y="" the values are "1" and an empty string: an empty attribute
            // is a valid pointer, so it does not end the loop.
            while (const char* value = iterator->GetNextAttribute())
                record->m_values.push_back(CKyrStrConversion::Utf8ToWide(value));
            continue;
        }
        auto it = m_sections.find(key);
        if (it == m_sections.end()) {
            // A section met again under the same name is reused, keeping the tag and the spelling
            // of its first element.
            it = m_sections.emplace(key, new CKyrXmlSettings(iterator->GetName(), name, m_xmlDocument, NAMES)).first;
        } else if (replace) {
            // Only the section's records and sections: the document it shares is the one being read.
            auto sectionLock = it->second->m_lock->MakeLock();
            it->second->ClearMaps();
        }
        CKyrXmlSettings* section = it->second;
        CKyrSmartPtr<IKyrXmlDocumentIterator> children = iterator->GetChildren();
        // Taken while this object's lock is held, parent first; WriteElements uses the same order,
        // and reversing it in one place could deadlock two threads.
        auto sectionLock = section->m_lock->MakeLock();
        if (!section->ReadElements(children, replace))
            return false;
    } while (iterator->Next());
    return true;
}

bool CKyrXmlSettings::SaveFile(const std::wstring& path)
{
    auto lock = m_lock->MakeLock();
    // Removes whatever the shared document still holds, so that the saved elements come from the
    // maps alone.
    m_xmlDocument->Clear();
    CKyrSmartPtr<IKyrXmlDocumentIterator> root = m_xmlDocument->CreateIterator();
    WriteElements(root);
    return m_xmlDocument->SaveFile(path);
}

// Sections are written before records, and both in the order of their lower-cased names, not in
// the order they were read or set.
void CKyrXmlSettings::WriteElements(IKyrXmlDocumentIterator* iterator)
{
    for (const auto& [key, section] : m_sections) {
        CKyrSmartPtr<IKyrXmlDocumentIterator> child = iterator->AddChild(section->m_rootName);
        child->SetAttribute("name", section->m_sectionName.c_str());
        // The tag and name used above are fixed at construction and need no lock; the maps read
        // below do.
        auto sectionLock = section->m_lock->MakeLock();
        section->WriteElements(child);
    }
    for (const auto& [key, record] : m_records) {
        // A record with three values becomes three elements with the same name, and a record
        // without values writes none.
        for (const std::wstring& value : record->m_values) {
            CKyrSmartPtr<IKyrXmlDocumentIterator> child = iterator->AddChild(record->m_elementName);
            // The name must be set before the value: ReadElements passes over the first attribute
            // and takes the later ones as values.
            child->SetAttribute("name", record->m_name.c_str());
            child->SetAttribute("value", CKyrStrConversion::WideToUtf8(value).c_str());
        }
    }
}

void CKyrXmlSettings::Clear()
{
    auto lock = m_lock->MakeLock();
    // Only the maps and the document are emptied; the table of names and the tag for new records
    // stay for later use.
    ClearMaps();
    m_xmlDocument->Clear();
}

void CKyrXmlSettings::ClearMaps()
{
    m_sections.clear();
    m_records.clear();
}
