#include "KyrSetup/KyrSetupText.h"

#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

size_t KyrSetupTextLength(const char16_t* text)
{
    size_t length = 0;
    if (text != nullptr) {
        while (text[length] != u'\0')
            ++length;
    }
    return length;
}

bool KyrSetupConvert(const char16_t* units, size_t count, const char* charset, std::string* out)
{
    if (out != nullptr)
        out->clear();
    if (charset == nullptr || (units == nullptr && count != 0))
        return false;
    iconv_t converter = iconv_open(charset, "UTF-16LE");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return false;
    std::string input;
    input.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        input += static_cast<char>(units[i] & 0xFF);
        input += static_cast<char>(units[i] >> 8);
    }
    char* in = input.data();
    size_t inLeft = input.size();
    // The output goes through a fixed chunk, as many times as it takes, so that no character is
    // lost to a buffer sized by a guess of the charset's longest sequence. The last round flushes
    // the shift state of a stateful charset.
    bool flushing = false;
    bool converted = true;
    char chunk[512];
    for (;;) {
        char* next = chunk;
        size_t room = sizeof(chunk);
        size_t result = flushing ? iconv(converter, nullptr, nullptr, &next, &room)
                                 : iconv(converter, &in, &inLeft, &next, &room);
        if (out != nullptr)
            out->append(chunk, static_cast<size_t>(next - chunk));
        if (result == static_cast<size_t>(-1)) {
            if (errno == E2BIG)
                continue;
            converted = false; // EILSEQ: no exact form or a bad unit; EINVAL: a surrogate cut off
            break;
        }
        if (result != 0) { // characters converted in a way that cannot be reversed
            converted = false;
            break;
        }
        if (flushing)
            break;
        flushing = true;
    }
    iconv_close(converter);
    if (!converted && out != nullptr)
        out->clear();
    return converted;
}

std::string KyrSetupLocaleCharset()
{
    locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (user != static_cast<locale_t>(0)) {
        std::string charset = nl_langinfo_l(CODESET, user);
        freelocale(user);
        return charset;
    }
    return nl_langinfo(CODESET);
}
