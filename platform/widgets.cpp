// The classic controls: push buttons with a raised bevel, a pressed look and
// a dotted focus rectangle; group boxes with an etched frame. Labels show
// their mnemonic underlined.
#include "platform/toolkit.h"

#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>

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

void DrawLabel(const Label& label, int x, int baseline, int line)
{
    fl_draw(label.text.c_str(), static_cast<int>(label.text.size()), x, baseline);
    if (label.mnemonicAt == std::string::npos)
        return;
    int start = x + static_cast<int>(fl_width(label.text.c_str(), static_cast<int>(label.mnemonicAt)));
    int width = static_cast<int>(
        fl_width(label.text.c_str() + label.mnemonicAt, static_cast<int>(label.mnemonicLength)));
    // Under the character's cell less the blank column that ends it, so that
    // the line stays under the glyph.
    if (width > line)
        fl_rectf(start, baseline + line, width - line, line);
}

namespace {

// Where a label's text starts and its baseline, centred in a rectangle as
// push buttons centre it (trailing blanks included). Needs its font set.
struct LabelPlace {
    int x, baseline;
};
LabelPlace PlaceLabel(const Label& label, int x, int y, int w, int h)
{
    int textWidth = static_cast<int>(fl_width(label.text.c_str()));
    return {x + (w - textWidth) / 2, y + (h - fl_height()) / 2 + fl_height() - fl_descent()};
}

// A rectangle outline of lines line pixels wide: top and left in one colour,
// bottom and right in another.
void Bevel(int x, int y, int w, int h, Fl_Color topLeft, Fl_Color bottomRight, int line)
{
    if (w <= 0 || h <= 0)
        return;
    fl_color(topLeft);
    fl_rectf(x, y, w, line);
    fl_rectf(x, y, line, h);
    fl_color(bottomRight);
    fl_rectf(x, y + h - line, w, line);
    fl_rectf(x + w - line, y, line, h);
}

// A focus rectangle as the platform draws one: every other pixel of its
// outline inverted, in a checkerboard aligned on the control's origin, so
// that a label's underline under it shows through inverted too.
void FocusRectangle(int originX, int originY, int x, int y, int w, int h, int line)
{
    if (w < 2 * line || h < 2 * line)
        return;
    XSetFunction(fl_display, fl_gc, GXxor);
    fl_color(HighlightColor); // all bits set: the XOR inverts
    auto dot = [&](int cx, int cy) {
        if (((cx - originX) / line + (cy - originY) / line) % 2 == 1)
            fl_rectf(cx, cy, line, line);
    };
    for (int cx = x; cx + line <= x + w; cx += line) {
        dot(cx, y);
        dot(cx, y + h - line);
    }
    for (int cy = y + line; cy + line <= y + h - line; cy += line) {
        dot(x, cy);
        dot(x + w - line, cy);
    }
    XSetFunction(fl_display, fl_gc, GXcopy);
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
    // The platform's 3D elements: border lines (the default button's frame,
    // a focus rectangle) and edges of two of them.
    const int line = font_.line, edge = 2 * line;
    int X = x(), Y = y(), W = w(), H = h();
    bool sunk = down_ && inside_;
    fl_color(FaceColor);
    fl_rectf(X, Y, W, H);
    if (focused_ || sunk) {
        // The default button's frame: in a dialog the focused button is the
        // one that Enter presses.
        Bevel(X, Y, W, H, DarkShadowColor, DarkShadowColor, line);
        X += line, Y += line, W -= 2 * line, H -= 2 * line;
    }
    if (sunk) {
        Bevel(X, Y, W, H, ShadowColor, ShadowColor, line);
    } else {
        // A raised edge in the soft form of push buttons: the white line
        // outside the light grey one on the top and left.
        Bevel(X, Y, W, H, HighlightColor, DarkShadowColor, line);
        Bevel(X + line, Y + line, W - 2 * line, H - 2 * line, LightColor, ShadowColor, line);
    }
    // The label is centred in what the edge leaves, and moves with a press,
    // its focus rectangle with it.
    X += edge, Y += edge, W -= 2 * edge, H -= 2 * edge;

    fl_font(font_.face, font_.size);
    int shift = sunk ? line : 0;
    LabelPlace place = PlaceLabel(label_, X, Y, W, H);
    int textX = place.x + shift;
    int baseline = place.baseline + shift;
    fl_push_clip(X, Y, W, H);
    if (disabled_) {
        fl_color(HighlightColor);
        DrawLabel(label_, textX + line, baseline + line, line);
        fl_color(ShadowColor);
    } else {
        fl_color(TextColor);
    }
    DrawLabel(label_, textX, baseline, line);
    fl_pop_clip();

    if (focused_)
        FocusRectangle(x() + shift, y() + shift, X + shift, Y + shift, W, H, line);
}

bool LabelClearOfFocus(const Label& label, const DialogFont& font, int w, int h)
{
    // What draw() leaves the label of a focused button: the frame, the edge,
    // and the focus rectangle's line inside them.
    const int line = font.line, text = 3 * line;
    int X = text, Y = text, W = w - 2 * text, H = h - 2 * text;
    fl_font(font.face, font.size);
    LabelPlace place = PlaceLabel(label, X, Y, W, H);
    int dx, dy, inkWidth, inkHeight;
    fl_text_extents(label.text.c_str(), dx, dy, inkWidth, inkHeight);
    int left = place.x + dx, right = left + inkWidth;
    int top = place.baseline + dy, bottom = top + inkHeight;
    if (label.mnemonicAt != std::string::npos)
        bottom = std::max(bottom, place.baseline + 2 * line); // the underline
    return left >= X + line && right <= X + W - line && top >= Y + line && bottom <= Y + H - line;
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
    const int line = font_.line, edge = 2 * line;
    int X = x(), Y = y(), W = w(), H = h();
    fl_font(font_.face, font_.size);
    int textHeight = fl_height();
    // An etched edge (a sunken line outside a raised one) whose top is
    // centred on the title's height.
    int top = Y + (textHeight - edge) / 2;
    int frameHeight = Y + H - top;
    Bevel(X, top, W, frameHeight, ShadowColor, HighlightColor, line);
    Bevel(X + line, top + line, W - 2 * line, frameHeight - 2 * line, HighlightColor, ShadowColor,
          line);

    if (label_.text.empty())
        return;
    int textWidth = static_cast<int>(fl_width(label_.text.c_str()));
    int margin = font_.baseX + edge;
    int textX = align_ == Align::Center ? X + (W - textWidth) / 2
                : align_ == Align::Right ? X + W - margin - textWidth
                                         : X + margin;
    // The title's gap: its text and one border line either side.
    fl_color(FaceColor);
    fl_rectf(textX - line, Y, textWidth + 2 * line, textHeight);
    fl_color(TextColor);
    fl_push_clip(X, Y, W, H);
    DrawLabel(label_, textX, Y + textHeight - fl_descent(), line);
    fl_pop_clip();
}

} // namespace platform
