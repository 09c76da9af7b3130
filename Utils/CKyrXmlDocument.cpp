/*
 * Wraps a TinyXML document with bounded loading, saving, and a memory of the root element. Both
 * loaders end in Parse, which checks the bounds, runs the parser and, on success, records the
 * root's tag and attributes. Clear uses that record to build a fresh root, so an emptied document
 * keeps its outer element. The root setters update the record and, if there is a root, the live
 * element too, which keeps the two in step.
 */
#include "Utils/CKyrXmlDocument.h"

#include <cerrno>
#include <cstdio>

#include "Platform/KyrFileSystem.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrXmlBounds.h"
#include "Utils/CKyrXmlDocumentIterator.h"
#include "Utils/IKyrLog.h"

CKyrSmartPtr<IKyrXmlDocumentIterator> CKyrXmlDocument::CreateIterator()
{
    TiXmlElement* root = m_document.RootElement();
    if (root == nullptr)
        return new CKyrXmlDocumentIterator(nullptr);
    TiXmlNode* first = root->FirstChild();
    // A root without children is itself the starting point; the null iterator above is for a
    // document with no root at all.
    return new CKyrXmlDocumentIterator(first != nullptr ? first : root);
}

CKyrSmartPtr<IKyrXmlDocumentIterator> CKyrXmlDocument::CreateTopLevelIterator()
{
    return new CKyrXmlDocumentIterator(m_document.FirstChild());
}

void CKyrXmlDocument::Clear()
{
    m_document.Clear();
    TiXmlElement* root = new TiXmlElement(m_rootTag.c_str());
    for (const auto& [name, value] : m_rootAttributes)
        root->SetAttribute(name.c_str(), value.c_str());
    // LinkEndChild hands the new element to the document, which deletes it; it must not be freed
    // here.
    m_document.LinkEndChild(root);
}

namespace {

bool Refused(const std::wstring& path, int bounds)
{
    KYR_LOG(KYR_LOG_ERROR, "Could not read xml%s%ls: it is %s (at most %u bytes and %d levels are read)",
            path.empty() ? "" : " file ", KyrLogText(path, KYR_LOG_PATH_BYTES).c_str(), KyrXmlBoundsText(bounds),
            static_cast<unsigned>(KYR_XML_MAX_FILE_SIZE), KYR_XML_MAX_DEPTH);
    return false;
}

} // namespace

bool CKyrXmlDocument::Parse(std::string text, const std::wstring& path)
{
    m_document.Clear();
    m_document.ClearError();
    // The bounds are checked before the parser sees the text, so refused input leaves the document
    // empty.
    const int bounds = KyrXmlPrepare(text);
    if (bounds != KYR_XML_OK)
        return Refused(path, bounds);
    m_document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (m_document.Error()) {
        KYR_LOG(KYR_LOG_ERROR, "Could not read xml%s%ls. Error = '%s'. in row %d col %d ", path.empty() ? "" : " file ",
                KyrLogText(path, KYR_LOG_PATH_BYTES).c_str(), m_document.ErrorDesc(), m_document.ErrorRow() + 1, m_document.ErrorCol() + 1);
        return false;
    }
    RememberRoot();
    return true;
}

bool CKyrXmlDocument::LoadFromString(const char* text) { return Parse(text != nullptr ? text : "", std::wstring()); }

bool CKyrXmlDocument::LoadFile(const std::wstring& path)
{
    // Emptied before the file is opened, so a failed load does not leave the previous content
    // behind.
    m_document.Clear();
    m_document.ClearError();
    // Only a regular file, and only as much of it as the bounds allow: a folder, a device or a huge
    // file under the name is refused before anything is read.
    IKyrFileSystem& fs = KyrFileSystem();
    HANDLE file = fs.OpenFile(path, GENERIC_READ, false, FILE_SHARE_READ);
    if (file == INVALID_HANDLE_VALUE) {
        KYR_LOG(KYR_LOG_ERROR, "Could not load xml file %ls. error = '%d'", KyrLogText(path, KYR_LOG_PATH_BYTES).c_str(),
                static_cast<int>(KyrGetLastError()));
        return false;
    }
    int64_t size = 0;
    std::string text;
    bool read = fs.GetFileSize(file, size);
    // The cast also turns a negative size into a huge one, which is refused before the buffer is
    // resized.
    const bool tooLarge = read && static_cast<uint64_t>(size) > KYR_XML_MAX_FILE_SIZE;
    if (read && !tooLarge) {
        text.resize(static_cast<size_t>(size));
        DWORD done = 0;
        read = fs.ReadFile(file, text.data(), static_cast<DWORD>(text.size()), done);
        // Cuts the buffer to the bytes really delivered, so a short read does not leave trailing
        // zero characters in the text.
        text.resize(done);
    }
    // Taken before CloseFile, which may change the last error.
    const DWORD error = KyrGetLastError();
    (void)fs.CloseFile(file);
    if (tooLarge)
        return Refused(path, KYR_XML_TOO_LARGE);
    if (!read) {
        KYR_LOG(KYR_LOG_ERROR, "Could not load xml file %ls. error = '%d'", KyrLogText(path, KYR_LOG_PATH_BYTES).c_str(), static_cast<int>(error));
        return false;
    }
    // Line ends as the parser's own file reader gives them: "\r\n" and a lone '\r' become '\n'.
    std::string normalized;
    normalized.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A '\r' followed by '\n' is dropped and any other becomes '\n', including one at the very
        // end: "a\r\nb\rc" turns into "a\nb\nc".
        if (text[i] != '\r')
            normalized += text[i];
        else if (i + 1 >= text.size() || text[i + 1] != '\n')
            normalized += '\n';
    }
    return Parse(std::move(normalized), path);
}

bool CKyrXmlDocument::SaveFile(const std::wstring& path)
{
    FILE* file = KyrFileSystem().OpenStdio(path, "wb");
    if (file == nullptr) {
        // Saved before logging, since library calls made there may change errno.
        int err = errno;
        KYR_LOG(KYR_LOG_ERROR, "Could not save xml file %ls. errno = '%d'", KyrLogText(path, KYR_LOG_PATH_BYTES).c_str(), err);
        return false;
    }
    // The files are shared with Windows installations, where they are written in text mode.
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    // The file is open in binary mode, so these line ends must come from the printer and reach the
    // disk unchanged.
    printer.SetLineBreak("\r\n");
    m_document.Accept(&printer);
    size_t size = printer.Size();
    bool written = size == 0 || fwrite(printer.CStr(), 1, size, file) == size;
    // Closed even after a failed write. Its result counts as well, because buffered data may reach
    // the disk only now and fail there.
    bool closed = fclose(file) == 0;
    return written && closed;
}

void CKyrXmlDocument::SetRootName(const std::string& tag)
{
    // Remembered even when there is no root yet; the next Clear then creates one with this tag.
    m_rootTag = tag;
    if (TiXmlElement* root = m_document.RootElement())
        root->SetValue(tag.c_str());
}

void CKyrXmlDocument::SetRootAttribute(const std::string& name, const char* value)
{
    // A null value is kept as an empty string, so the attribute stays present rather than being
    // removed.
    const char* text = value != nullptr ? value : "";
    bool found = false;
    for (auto& attribute : m_rootAttributes) {
        if (attribute.first == name) {
            attribute.second = text;
            found = true;
        }
    }
    if (!found)
        m_rootAttributes.emplace_back(name, text);
    if (TiXmlElement* root = m_document.RootElement())
        root->SetAttribute(name.c_str(), text);
}

void CKyrXmlDocument::RememberRoot()
{
    TiXmlElement* root = m_document.RootElement();
    if (root == nullptr)
        return;
    m_rootTag = root->Value();
    for (const TiXmlAttribute* attribute = root->FirstAttribute(); attribute != nullptr; attribute = attribute->Next()) {
        bool known = false;
        // Values already remembered win over loaded ones. After SetRootAttribute("v", "2"),
        // loading a root with v="1" leaves "1" in the document but "2" in the record, and the next
        // Clear writes "2". The tag, by contrast, is replaced by each successful parse that yields
        // a root.
        for (const auto& remembered : m_rootAttributes)
            known = known || remembered.first == attribute->Name();
        if (!known)
            m_rootAttributes.emplace_back(attribute->Name(), attribute->Value());
    }
}
