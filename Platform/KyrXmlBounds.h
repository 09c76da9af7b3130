#pragma once
// The bounds that XML text from outside (settings file, language workbook, the game's profile files,
// UPnP descriptions and answers) must keep before the XML parser sees it. The parser descends one
// call per nested element and has no limit of its own, so text nested deeply enough overflows the
// stack; it steps over a UTF-8 sequence by the length its first byte announces, so a stray lead
// byte hides the markup after it from the parser but not from a byte-wise look.
//
// KyrXmlPrepare therefore first makes the text well-formed UTF-8 (each byte of a broken sequence
// becomes '?'), so that the parser and this check see every markup character at the same place, and
// then follows the markup as the parser does (comments, CDATA sections, declarations, start, end
// and empty-element tags with quoted attribute values) to find the deepest nesting. Text it cannot
// follow unambiguously is refused: a '<' inside a tag or an attribute value, which XML forbids
// anyway. A comment, CDATA section or tag that never ends takes the rest of the text for both (the
// parser keeps what it parsed before). The text ends at its first NUL, as it does for the parser.
// Stateless; any thread.

#include <cstddef>
#include <string>

// A file of the launcher's read as XML is refused above this size: real ones are below 1 MiB.
constexpr size_t KYR_XML_MAX_FILE_SIZE = 16u << 20;
// Elements nested deeper than this are refused: real files nest fewer than 16.
constexpr int KYR_XML_MAX_DEPTH = 256;

enum EKyrXmlBounds : int {
    KYR_XML_OK = 0,
    KYR_XML_TOO_LARGE = 1,  // more bytes than allowed
    KYR_XML_TOO_DEEP = 2,   // elements nested deeper than allowed
    KYR_XML_UNCLEAR = 3,    // a '<' inside a tag (see above)
};

// Checks the text (and repairs its UTF-8 in place); KYR_XML_OK when the parser may be given it.
int KyrXmlPrepare(std::string& text, size_t maxSize = KYR_XML_MAX_FILE_SIZE, int maxDepth = KYR_XML_MAX_DEPTH);
// A short description of a result for log lines.
const char* KyrXmlBoundsText(int result);
