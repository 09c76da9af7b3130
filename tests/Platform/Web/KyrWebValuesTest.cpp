// The web layer's value types: script values, the bounded pixel copy, key events from window
// messages, the origin of an address; and the recording engine that logic tests drive.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Platform/Web/JSValue.h"
#include "Platform/Web/KyrWebPng.h"
#include "Platform/Web/KyrWebUrl.h"
#include "Platform/Web/RenderBuffer.h"
#include "Platform/Web/WebKeyboardEvent.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestWebCore.h"

using namespace KyrWeb;

TEST(KyrWebValues, ScriptValueConversions)
{
    struct Case {
        JSValue value;
        std::wstring text;
        int integer;
        bool boolean;
    } cases[] = {
        {JSValue(), L"null", 0, false},
        {JSValue(true), L"true", 1, true},
        {JSValue(-42), L"-42", -42, true},
        {JSValue(2.5), L"2.5", 2, true},
        {JSValue(3.0), L"3", 3, true},
        {JSValue("  17 apples"), L"  17 apples", 17, true},
        {JSValue(L"-8"), L"-8", -8, true},
        {JSValue(""), L"", 0, false},
        {JSValue("99999999999"), L"99999999999", 0, true},
        {JSValue("caf\xC3\xA9 \xF0\x9F\x98\x80"), L"caf\u00e9 \U0001F600", 0, true},
        {JSValue(JSValue::Object{{L"a", JSValue(1)}}), L"[object Object]", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(KyrTestWebText(c.text));
        EXPECT_EQ(c.value.toString(), c.text);
        EXPECT_EQ(c.value.toInteger(), c.integer);
        EXPECT_EQ(c.value.toBoolean(), c.boolean);
    }
    EXPECT_EQ(JSValue("99999999999").toInteger64(), 99999999999LL);
    EXPECT_TRUE(JSValue(L"x").isString());
    EXPECT_FALSE(JSValue(1) == JSValue(1.0));
}

// Objects keep their members, nested ones too; a copy is equal and independent of later values
// built from it.
TEST(KyrWebValues, ObjectsKeepTheirMembers)
{
    const JSValue inner(JSValue::Object{{L"n", JSValue(2)}});
    JSValue::Object members{{L"Data", JSValue(L"x")}, {L"inner", inner}, {L"nothing", JSValue()}};
    const JSValue object(members);
    ASSERT_TRUE(object.isObject());
    EXPECT_EQ(object.getObject().size(), 3u);
    EXPECT_EQ(object.getObject().at(L"inner").getObject().at(L"n").toInteger(), 2);
    EXPECT_TRUE(object.getObject().at(L"nothing").isNull());
    const JSValue copy = object;
    JSValue::Object changed = copy.getObject();
    changed[L"authData"] = JSValue(false);
    EXPECT_EQ(copy, object);
    EXPECT_FALSE(JSValue(changed) == object);
    EXPECT_TRUE(JSValue(L"x").getObject().empty());
}

TEST(KyrWebValues, CopyStaysInsideTheDestination)
{
    // A 4 x 3 source whose pixel (x, y) is {x, y, 0x80, 0xFF}.
    std::vector<unsigned char> source(4 * 3 * 4);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            unsigned char* p = &source[static_cast<size_t>((y * 4 + x) * 4)];
            p[0] = static_cast<unsigned char>(x);
            p[1] = static_cast<unsigned char>(y);
            p[2] = 0x80;
            p[3] = 0xFF;
        }
    }
    const RenderBuffer buffer(source.data(), 4, 3, 16);

    // Two rows of two pixels, with a guard byte behind: the rest of the source is left out.
    std::vector<unsigned char> dest(2 * 2 * 4 + 1, 0xEE);
    ASSERT_TRUE(buffer.copyTo(dest.data(), dest.size() - 1, 8, 4, false, false));
    EXPECT_EQ(dest.back(), 0xEE);
    EXPECT_EQ((std::vector<unsigned char>(dest.begin(), dest.end() - 1)),
              (std::vector<unsigned char>{0, 0, 0x80, 0xFF, 1, 0, 0x80, 0xFF, 0, 1, 0x80, 0xFF, 1, 1, 0x80, 0xFF}));

    // Flipped and swapped to RGBA into a wide destination.
    std::vector<unsigned char> wide(6 * 4 * 3, 0);
    ASSERT_TRUE(buffer.copyTo(wide.data(), wide.size(), 24, 4, true, true));
    EXPECT_EQ(wide[0], 0x80);       // red first
    EXPECT_EQ(wide[2], 0);          // x of pixel 0
    EXPECT_EQ(wide[1], 2);          // the source's last row on top
    EXPECT_EQ(wide[2 * 24 + 1], 0); // its first row at the bottom
    EXPECT_EQ(wide[16], 0);         // pixels beyond the source's width untouched

    unsigned char small[4];
    EXPECT_FALSE(buffer.copyTo(small, sizeof(small), 8, 4, false, false)); // not one row fits
    EXPECT_FALSE(buffer.copyTo(dest.data(), dest.size(), 8, 3, false, false));
    EXPECT_FALSE(buffer.copyTo(nullptr, 100, 8, 4, false, false));
}

// A frame larger than the view it is for is refused from its header, before its pixels are made.
TEST(KyrWebValues, FrameLargerThanItsBoundIsRefused)
{
    const std::vector<uint8_t> pixels(10 * 5 * 4, 0x7f);
    const std::string path = KyrTestEnv().RootFolderPath() + "/frame.png";
    ASSERT_TRUE(KyrWebWritePng(path, pixels.data(), 10, 5, 10 * 4));
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Case {
        int maxWidth;
        int maxHeight;
        bool decoded;
    } cases[] = {{10, 5, true}, {720, 405, true}, {9, 5, false}, {10, 4, false}, {0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxWidth) + "x" + std::to_string(c.maxHeight));
        std::vector<uint8_t> bgra;
        int width = 0, height = 0;
        EXPECT_EQ(KyrWebDecodePng(png.data(), png.size(), bgra, width, height, c.maxWidth, c.maxHeight), c.decoded);
        EXPECT_EQ(bgra.size(), c.decoded ? pixels.size() : 0u);
    }
}

TEST(KyrWebValues, KeyEventsFromWindowMessages)
{
    const WebKeyboardEvent down(0x0100, 0x41, 0x001E0001);
    EXPECT_EQ(down.type, WebKeyboardEvent::TYPE_KEY_DOWN);
    EXPECT_EQ(down.virtualKeyCode, 0x41);
    EXPECT_EQ(down.modifiers, 0);
    EXPECT_FALSE(down.isSystemKey);

    const WebKeyboardEvent repeat(0x0100, 0x41, 0x401E0001, WebKeyboardEvent::MOD_SHIFT_KEY);
    EXPECT_EQ(repeat.modifiers, WebKeyboardEvent::MOD_SHIFT_KEY | WebKeyboardEvent::MOD_IS_AUTOREPEAT);

    const WebKeyboardEvent character(0x0102, 0x00E9, 1);
    EXPECT_EQ(character.type, WebKeyboardEvent::TYPE_CHAR);
    EXPECT_EQ(character.text[0], u'\u00e9');
    EXPECT_EQ(character.virtualKeyCode, 0);

    const WebKeyboardEvent altUp(0x0105, 0x12, 0x20000001);
    EXPECT_EQ(altUp.type, WebKeyboardEvent::TYPE_KEY_UP);
    EXPECT_TRUE(altUp.isSystemKey);
    EXPECT_EQ(altUp.modifiers, WebKeyboardEvent::MOD_ALT_KEY);
}

// The recording engine delivers posted events only inside update, and none to a destroyed view.
// Origins as the browser compares them; nothing for an address that has none a page could share.
TEST(KyrWebValues, DocumentOrigins)
{
    const struct
    {
        const char* url;
        const char* origin;
    } cases[] = {
        {"http://launcher.test/en/login", "http://launcher.test"},
        {"HTTP://Launcher.TEST", "http://launcher.test"},
        {"http://launcher.test:80/", "http://launcher.test"},
        {"https://launcher.test:443/x", "https://launcher.test"},
        {"https://launcher.test:80/x", "https://launcher.test:80"},
        {"http://launcher.test:08080/", "http://launcher.test:8080"},
        {"http://user:pw@launcher.test:81/?a@b", "http://launcher.test:81"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"http://[::1]/", "http://[::1]"},
        {"http://launcher.test#x:99", "http://launcher.test"},
        {"http://launcher.test:99999/", ""},
        {"http://launcher.test:8o/", ""},
        {"http://laun*cher.test/", ""},
        {"http://laun cher.test/", ""},
        {"http://:80/", ""},
        {"http:///x", ""},
        {"ftp://launcher.test/", ""},
        {"blob:http://launcher.test/5d2c", ""},
        {"file:///home/player/default.html", ""},
        {"about:blank", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(KyrWebDocumentOrigin(c.url), c.origin);
    }
}

TEST(KyrWebValues, TestEngineDeliversEventsFromUpdate)
{
    struct Listener : WebViewListener {
        void onFinishLoading(WebView*) override { ++finished; }
        int finished = 0;
    } listener;
    CKyrTestWebCore core;
    EXPECT_EQ(WebCore::GetPointer(), &core);
    WebView* first = core.createWebView(8, 4);
    WebView* second = core.createWebView(8, 4);
    first->setListener(&listener);
    second->setListener(&listener);
    for (WebView* view : {first, second})
        core.Post(view, [](WebViewListener& l, WebView* v) { l.onFinishLoading(v); });
    EXPECT_EQ(listener.finished, 0);
    second->destroy();
    core.update();
    EXPECT_EQ(listener.finished, 1);
    EXPECT_EQ(core.LiveViews(), 1u);

    core.View(first)->Paint({2, 1, 3, 2}, 0x11223344);
    core.View(first)->Paint({0, 0, 1, 1}, 0x11223344);
    EXPECT_TRUE(first->isDirty());
    EXPECT_EQ(first->getDirtyBounds(), (Rect{0, 0, 5, 3}));
    const RenderBuffer* frame = first->render();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->buffer[(1 * 8 + 2) * 4], 0x11);
    EXPECT_FALSE(first->isDirty());
    first->destroy();
}
