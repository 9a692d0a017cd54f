// MessageBoxA: a small modal window with the caption, the text and one OK
// button, centred on the screen. Enter, Space, Esc and the close box end it;
// whichever ends it, the answer is IDOK. Without a display the box becomes a
// line on stderr.
#include "platform/toolkit.h"

#include <FL/fl_draw.H>

#include <algorithm>
#include <cstdio>

namespace {

// The style of the platform's message boxes: a caption with the system
// menu's close box, no minimise or maximise box, no sizing border.
constexpr std::uint32_t MessageBoxStyle = 0x00C80000; // WS_CAPTION | WS_SYSMENU

class MessageBoxWindow : public platform::LayerWindow {
public:
    MessageBoxWindow(int x, int y, int w, int h, std::string text, int wrapWidth,
                     platform::DialogFont font)
        : LayerWindow(x, y, w, h), text_(std::move(text)), wrapWidth_(wrapWidth), font_(font)
    {
    }

    platform::PushButton* ok = nullptr;
    bool done = false;

    void Key(int event) override
    {
        int key = Fl::event_key();
        if (event == FL_KEYBOARD) {
            if (key == FL_Enter || key == FL_KP_Enter || key == FL_Escape ||
                (key == FL_F + 4 && Fl::event_alt()))
                done = true;
        } else if (event == FL_KEYUP && key == ' ') {
            done = true; // a button is pressed by Space on its release
        }
    }

    void Close() override { done = true; }

    void draw() override
    {
        LayerWindow::draw();
        fl_font(font_.face, font_.size);
        fl_color(platform::TextColor);
        int margin = 2 * font_.baseX;
        fl_draw(text_.c_str(), margin, margin, wrapWidth_, h(),
                FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP, nullptr, 0);
    }

private:
    std::string text_;
    int wrapWidth_;
    platform::DialogFont font_;
};

} // namespace

extern "C" int WINAPI MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT)
{
    if (!platform::OpenDisplay()) {
        std::fprintf(stderr, "%s: %s\n", platform::Utf8FromAnsi(caption != nullptr ? caption : "").c_str(),
                     platform::Utf8FromAnsi(text != nullptr ? text : "").c_str());
        return IDOK;
    }
    // A NULL caption is the platform's "Error".
    std::string title = caption != nullptr ? platform::Utf8FromAnsi(caption) : "Error";
    std::string body = platform::Utf8FromAnsi(text);
    platform::DialogFont font = platform::SystemFont();

    fl_font(font.face, font.size);
    // Longer lines are wrapped at word boundaries, at the least width that
    // needs no more lines, so that the last line is not a lone word. The
    // text is drawn with the width it was measured with, so that it breaks
    // where it was measured.
    int wrapWidth = std::max(Fl::w() * 5 / 8, 200);
    auto measure = [&body](int width, int* height) {
        int w = width, h = 0;
        fl_measure(body.c_str(), w, h, 0);
        *height = h;
        return w;
    };
    int textHeight = 0;
    int textWidth = measure(wrapWidth, &textHeight);
    int unwrappedHeight = 0;
    measure(0, &unwrappedHeight);
    if (textHeight > unwrappedHeight) {
        int fits = wrapWidth, narrow = wrapWidth / 2; // narrow needs more lines, or is the least tried
        while (fits - narrow > 1) {
            int middle = (fits + narrow) / 2, height = 0;
            measure(middle, &height);
            (height > textHeight ? narrow : fits) = middle;
        }
        wrapWidth = fits;
        textWidth = measure(wrapWidth, &textHeight);
    }
    // The title bar shows the whole caption: its text (in a bold face on most
    // desktops, about a quarter wider) beside the window menu's icon and the
    // buttons, a square of the bar's height each: the close box, and the
    // minimise and maximise buttons that some window managers draw whatever
    // a window asks; and room between.
    int captionHeight = fl_height() * 3 / 2;
    int captionWidth =
        static_cast<int>(fl_width(title.c_str())) * 5 / 4 + 5 * captionHeight;

    int margin = 2 * font.baseX;
    int buttonWidth = platform::DialogUnitsToPixels(50, font.baseX, 4);
    int buttonHeight = platform::DialogUnitsToPixels(14, font.baseY, 8);
    int width = std::max({textWidth + 2 * margin, buttonWidth + 2 * margin, captionWidth + 2 * margin});
    int height = margin + textHeight + margin + buttonHeight + margin;
    int x = std::max(0, (Fl::w() - width) / 2);
    int y = std::max(0, (Fl::h() - height) / 2);

    MessageBoxWindow window(x, y, width, height, body, wrapWidth, font);
    window.copy_label(title.c_str());
    auto* ok = new platform::PushButton((width - buttonWidth) / 2, height - margin - buttonHeight,
                                        buttonWidth, buttonHeight, platform::ParseLabel(u"OK"),
                                        font);
    ok->SetFocused(true);
    ok->clicked = [&window] { window.done = true; };
    window.add(ok);
    window.ok = ok;
    window.set_modal();
    window.Map(MessageBoxStyle);

    platform::RunModalLoop([&window] { return window.done; });
    window.hide();
    Fl::flush();
    return IDOK;
}
