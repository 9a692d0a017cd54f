// What the layer's windows share: the toolkit connection, the dialog font,
// the modal loop, the dialogs' timers and the classic controls.
#pragma once

#include "platform/internal.h"
#include "platform/text.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Widget.H>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// The face and size that dialog text is drawn in, the dialog base units
// (pixels per 4 horizontal and 8 vertical dialog units) and the width of a
// border line, all at the desktop's scale.
struct DialogFont {
    Fl_Font face;
    Fl_Fontsize size;
    int baseX;
    int baseY;
    int line;
};

// The font for a template's typeface and point size. Needs OpenDisplay.
DialogFont DialogFontFor(std::u16string_view typeface, int pointSize);
// The font of windows that have no template (message boxes).
DialogFont SystemFont();

// The font closest to font, with its base units and lines, whose text fits
// where fits says: the same face at smaller sizes, or the scalable fallback
// face when the face lacks the size. font itself when nothing fits.
DialogFont FontFitting(const DialogFont& font, const std::function<bool(const DialogFont&)>& fits);

// Dialog units to pixels, rounded to nearest as the platform does.
int DialogUnitsToPixels(int units, int base, int divisor);

// A top-level window whose keys and close box the layer handles itself: an
// event filter hands them to these, so that the toolkit's own keyboard
// navigation never acts.
class LayerWindow : public Fl_Double_Window {
public:
    LayerWindow(int x, int y, int w, int h);
    ~LayerWindow() override;
    // FL_KEYBOARD or FL_KEYUP, with Fl::event_key() and Fl::event_text().
    virtual void Key(int event) = 0;
    // The caption's close box.
    virtual void Close() = 0;
    // Shows the window with the frame that a window of that style (WS_*
    // bits) has, the program's icon and class, marked with this process's id.
    void Map(std::uint32_t style);
};

// The class (WM_CLASS) of every window of the program and of its players.
inline constexpr const char* WindowClass = "padorello";
inline constexpr const char* WindowClassName = "Padorello";

// Gives an X window the program's icon.
void SetWindowIcon(unsigned long window);

// Runs the toolkit until ended() is true. Meanwhile it takes this thread's
// message queue: other messages are dropped; a WM_QUIT ends the loop and is
// kept for the caller's next PeekMessageA. Gives false when a WM_QUIT ended it.
bool RunModalLoop(const std::function<bool()>& ended);

// The dialog procedure of a running dialog, or null when window is none;
// ended tells whether EndDialog has been called on it.
DLGPROC DialogProcedure(HWND window, bool* ended);
// Stops and forgets the timers of a dialog that is going away.
void DestroyTimers(HWND window);

// Classic colours.
extern const Fl_Color FaceColor;      // button face, dialog background
extern const Fl_Color LightColor;     // first light edge
extern const Fl_Color HighlightColor; // white edge
extern const Fl_Color ShadowColor;    // grey edge
extern const Fl_Color DarkShadowColor;
extern const Fl_Color TextColor;

// A control label: the text shown, without its "&" marks, and where its
// mnemonic character stands in it.
struct Label {
    std::string text;       // UTF-8
    std::size_t mnemonicAt; // byte offset of the mnemonic in text, or npos
    std::size_t mnemonicLength;
    char32_t mnemonic;      // folded, 0 when there is none
};
Label ParseLabel(std::u16string_view text);

// Draws a label's text at a baseline, its mnemonic underlined with a line
// that many pixels high.
void DrawLabel(const Label& label, int x, int baseline, int line);

// Whether a push button of that size, focused or held down, draws the whole
// label inside its focus rectangle without touching it.
bool LabelClearOfFocus(const Label& label, const DialogFont& font, int w, int h);

// A push button in the classic look. The owner tells it whether it has the
// focus and hands it Space while it has; a click (release inside after a
// press inside, or Space let go after Space went down) calls clicked. A
// press ends without a click when the focus leaves the button.
class PushButton : public Fl_Widget {
public:
    PushButton(int x, int y, int w, int h, Label label, DialogFont font);
    void SetFocused(bool focused);
    void SetDisabled(bool disabled);
    // FL_KEYBOARD or FL_KEYUP of Space: held down, it shows pressed.
    void Key(int event);
    bool Disabled() const { return disabled_; }
    std::function<void()> pressed; // mouse button went down on it
    std::function<void()> clicked;
    void draw() override;
    int handle(int event) override;

private:
    Label label_;
    DialogFont font_;
    bool focused_ = false;
    bool down_ = false;     // the mouse or Space holds it down
    bool inside_ = false;   // ... and the mouse is over it
    bool spaceHeld_ = false;
    bool disabled_ = false;
};

// A group box: an etched frame with its title in a gap of the top line.
class GroupBox : public Fl_Widget {
public:
    enum class Align { Left, Center, Right };
    GroupBox(int x, int y, int w, int h, Label label, DialogFont font, Align align);
    void draw() override;

private:
    Label label_;
    DialogFont font_;
    Align align_;
};

} // namespace platform
