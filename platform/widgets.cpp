// The classic controls: push buttons with a raised bevel, a pressed look and
// a dotted focus rectangle; group boxes with an etched frame. Labels show
// their mnemonic underlined.
#include "platform/toolkit.h"

#include <FL/fl_draw.H>

namespace platform {

const Fl_Color FaceColor = fl_rgb_color(192, 192, 192);
const Fl_Color LightColor = fl_rgb_color(223, 223, 223);
const Fl_Color HighlightColor = fl_rgb_color(255, 255, 255);
const Fl_Color ShadowColor = fl_rgb_color(128, 128, 128);
const Fl_Color DarkShadowColor = fl_rgb_color(0, 0, 0);
const Fl_Color TextColor = fl_rgb_color(0, 0, 0);

Label ParseLabel(std::u16string_view text)
{
    Label label{{}, std::string::npos, 0, 0};
    std::u16string shown;
    std::size_t mnemonicAt = std::u16string::npos;
    for (std::size_t i = 0; i < text.size(); i++) {
        if (text[i] != u'&') {
            shown += text[i];
            continue;
        }
        if (i + 1 >= text.size())
            break; // a trailing "&" shows nothing
        if (text[i + 1] == u'&') {
            shown += u'&'; // "&&" is a plain "&"
            i++;
            continue;
        }
        if (mnemonicAt == std::u16string::npos)
            mnemonicAt = shown.size(); // the first "&" marks the mnemonic
    }
    if (mnemonicAt != std::u16string::npos && mnemonicAt < shown.size()) {
        std::string before = Utf8FromUtf16(std::u16string_view(shown).substr(0, mnemonicAt));
        std::size_t units = 1;
        if (shown[mnemonicAt] >= 0xD800 && shown[mnemonicAt] <= 0xDBFF &&
            mnemonicAt + 1 < shown.size())
            units = 2;
        std::string character =
            Utf8FromUtf16(std::u16string_view(shown).substr(mnemonicAt, units));
        label.mnemonicAt = before.size();
        label.mnemonicLength = character.size();
        label.mnemonic = FoldCase(FirstCodePoint(character));
    }
    label.text = Utf8FromUtf16(shown);
    return label;
}

void DrawLabel(const Label& label, int x, int baseline)
{
    fl_draw(label.text.c_str(), static_cast<int>(label.text.size()), x, baseline);
    if (label.mnemonicAt == std::string::npos)
        return;
    int start = x + static_cast<int>(fl_width(label.text.c_str(), static_cast<int>(label.mnemonicAt)));
    int width = static_cast<int>(
        fl_width(label.text.c_str() + label.mnemonicAt, static_cast<int>(label.mnemonicLength)));
    if (width > 0)
        fl_xyline(start, baseline + 1, start + width - 1);
}

namespace {

// A one-pixel rectangle outline: top and left in one colour, bottom and right
// in another.
void Bevel(int x, int y, int w, int h, Fl_Color topLeft, Fl_Color bottomRight)
{
    if (w <= 0 || h <= 0)
        return;
    fl_color(topLeft);
    fl_xyline(x, y, x + w - 1);
    fl_yxline(x, y, y + h - 1);
    fl_color(bottomRight);
    fl_xyline(x, y + h - 1, x + w - 1);
    fl_yxline(x + w - 1, y, y + h - 1);
}

// Every other pixel, as the platform draws a focus rectangle.
void DottedRectangle(int x, int y, int w, int h)
{
    if (w <= 0 || h <= 0)
        return;
    fl_color(TextColor);
    for (int i = 0; i < w; i += 2) {
        fl_point(x + i, y);
        fl_point(x + i, y + h - 1);
    }
    for (int j = 0; j < h; j += 2) {
        fl_point(x, y + j);
        fl_point(x + w - 1, y + j);
    }
}

} // namespace

PushButton::PushButton(int x, int y, int w, int h, Label label, DialogFont font)
    : Fl_Widget(x, y, w, h), label_(std::move(label)), font_(font)
{
    box(FL_NO_BOX);
    clear_visible_focus(); // the owner keeps the focus, not the toolkit
}

void PushButton::SetFocused(bool focused)
{
    if (focused == focused_)
        return;
    focused_ = focused;
    // A press does not follow the focus: the button lets go of the mouse or
    // of Space, and their release then clicks nothing.
    if (!focused)
        spaceHeld_ = down_ = inside_ = false;
    redraw();
}

void PushButton::SetDisabled(bool disabled)
{
    if (disabled != disabled_) {
        disabled_ = disabled;
        redraw();
    }
}

void PushButton::Key(int event)
{
    if (Fl::event_key() != ' ')
        return;
    if (event == FL_KEYBOARD && !spaceHeld_ && !Fl::event_state(FL_CTRL | FL_META)) {
        spaceHeld_ = down_ = inside_ = true;
        redraw();
    } else if (event == FL_KEYUP && spaceHeld_) {
        spaceHeld_ = down_ = inside_ = false;
        redraw();
        if (clicked)
            clicked();
    }
}

void PushButton::draw()
{
    int X = x(), Y = y(), W = w(), H = h();
    bool sunk = down_ && inside_;
    fl_color(FaceColor);
    fl_rectf(X, Y, W, H);
    if (focused_ || sunk) {
        // The button that Enter would press wears a black frame.
        Bevel(X, Y, W, H, DarkShadowColor, DarkShadowColor);
        X++, Y++, W -= 2, H -= 2;
    }
    if (sunk) {
        Bevel(X, Y, W, H, ShadowColor, ShadowColor);
    } else {
        Bevel(X, Y, W, H, LightColor, DarkShadowColor);
        Bevel(X + 1, Y + 1, W - 2, H - 2, HighlightColor, ShadowColor);
    }

    fl_font(font_.face, font_.size);
    int textWidth = static_cast<int>(fl_width(label_.text.c_str()));
    int shift = sunk ? 1 : 0;
    int textX = x() + (w() - textWidth) / 2 + shift;
    int baseline = y() + (h() - fl_height()) / 2 + fl_height() - fl_descent() + shift;
    fl_push_clip(X + 2, Y + 2, W - 4, H - 4);
    if (disabled_) {
        fl_color(HighlightColor);
        DrawLabel(label_, textX + 1, baseline + 1);
        fl_color(ShadowColor);
    } else {
        fl_color(TextColor);
    }
    DrawLabel(label_, textX, baseline);
    fl_pop_clip();

    if (focused_)
        DottedRectangle(x() + 4, y() + 4, w() - 8, h() - 8);
}

int PushButton::handle(int event)
{
    switch (event) {
    case FL_PUSH:
        if (disabled_ || Fl::event_button() != FL_LEFT_MOUSE)
            return 0;
        down_ = inside_ = true;
        if (pressed)
            pressed();
        redraw();
        return 1;
    case FL_DRAG:
        if (down_ && Fl::event_inside(this) != inside_) {
            inside_ = !inside_;
            redraw();
        }
        return 1;
    case FL_RELEASE: {
        if (!down_)
            return 1;
        bool click = inside_ && Fl::event_inside(this);
        down_ = inside_ = false;
        if (click && clicked)
            clicked();
        redraw();
        return 1;
    }
    default:
        return 0;
    }
}

GroupBox::GroupBox(int x, int y, int w, int h, Label label, DialogFont font, Align align)
    : Fl_Widget(x, y, w, h), label_(std::move(label)), font_(font), align_(align)
{
    box(FL_NO_BOX);
    clear_visible_focus();
}

void GroupBox::draw()
{
    int X = x(), Y = y(), W = w(), H = h();
    fl_font(font_.face, font_.size);
    int textHeight = fl_height();
    int top = Y + textHeight / 2;
    int frameHeight = Y + H - top;
    // Etched: a grey line with a white one beside it, below and to the right.
    fl_color(ShadowColor);
    fl_rect(X, top, W - 1, frameHeight - 1);
    fl_color(HighlightColor);
    fl_xyline(X + 1, top + 1, X + W - 3);
    fl_yxline(X + 1, top + 1, Y + H - 3);
    fl_xyline(X, Y + H - 1, X + W - 1);
    fl_yxline(X + W - 1, top, Y + H - 1);

    if (label_.text.empty())
        return;
    int textWidth = static_cast<int>(fl_width(label_.text.c_str()));
    int margin = font_.baseX + 2;
    int textX = align_ == Align::Center ? X + (W - textWidth) / 2
                : align_ == Align::Right ? X + W - margin - textWidth
                                         : X + margin;
    fl_color(FaceColor);
    fl_rectf(textX - 2, Y, textWidth + 4, textHeight);
    fl_color(TextColor);
    fl_push_clip(X, Y, W, H);
    DrawLabel(label_, textX, Y + textHeight - fl_descent());
    fl_pop_clip();
}

} // namespace platform
