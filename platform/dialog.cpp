// Modal dialogs from an extended dialog template: DialogBoxParamA, EndDialog
// and SetWindowTextA.
//
// The window holds the template's push buttons and group boxes in their
// order, placed in pixels from dialog units of the template's font. The
// dialog keyboard rules run on the layer's event filter: mnemonics, Tab and
// Shift+Tab over the tab stops, arrows within a group, Enter and Space on the
// focused button, Esc for IDCANCEL. A dialog's handle points at its record
// here, a control's at the control's record.
#include "platform/dlgtemplate.h"
#include "platform/toolkit.h"

#include <FL/x.H>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// DialogBoxParamA leaves 13 for a template that does not parse and 1167 when no display opens;
// BuildControls leaves 1407 for a control it cannot show.
constexpr DWORD ErrorInvalidData = 13;
constexpr DWORD ErrorDeviceNotConnected = 1167;
constexpr DWORD ErrorCannotFindWindowClass = 1407;

constexpr std::uint32_t WindowTabStop = 0x00010000;   // WS_TABSTOP
constexpr std::uint32_t WindowGroup = 0x00020000;     // WS_GROUP
constexpr std::uint32_t WindowCaption = 0x00C00000;   // WS_CAPTION
constexpr std::uint32_t WindowDisabled = 0x08000000;  // WS_DISABLED
constexpr std::uint32_t WindowVisible = 0x10000000;   // WS_VISIBLE
constexpr std::uint32_t DialogCenter = 0x0800;        // DS_CENTER
constexpr std::uint16_t ButtonClassOrdinal = 0x0080;
// The low four bits hold one number, not separate flags, so the type is masked out and compared
// whole: 7 is a group box although it contains the bit of 1.
constexpr std::uint32_t ButtonTypeMask = 0x0F;
constexpr std::uint32_t ButtonPush = 0;               // BS_PUSHBUTTON
constexpr std::uint32_t ButtonDefaultPush = 1;        // BS_DEFPUSHBUTTON
constexpr std::uint32_t ButtonGroupBox = 7;           // BS_GROUPBOX
constexpr std::uint32_t ButtonAlignMask = 0x0300;
constexpr std::uint32_t ButtonRight = 0x0200;

struct Dialog;

// One template item. BuildControls sets exactly one of button and box and leaves the other null,
// so a null button marks a group box. The widgets belong to the window; these pointers end with
// it.
struct Control {
    Dialog* dialog;
    WORD id;
    std::uint32_t style;
    platform::PushButton* button; // or
    platform::GroupBox* box;
    char32_t mnemonic;

    // True implies that button is not null. SetFocus relies on this when it takes an index from
    // NextTabStop or NextInGroup.
    bool Focusable() const
    {
        return button != nullptr && button->visible() && !button->Disabled();
    }
};

class DialogWindow : public platform::LayerWindow {
public:
    DialogWindow(Dialog* dialog, int x, int y, int w, int h)
        : LayerWindow(x, y, w, h), dialog_(dialog)
    {
    }
    void Key(int event) override;
    void Close() override;

private:
    Dialog* dialog_;
};

// Lives on the stack of DialogBoxParamA, and its address is the HWND that the procedure sees. It
// must neither move nor be copied while the window, the callbacks and the controls point back at
// it.
struct Dialog {
    DLGPROC procedure;
    std::unique_ptr<DialogWindow> window;
    std::vector<Control> controls;
    // Index into controls of the focused button, or -1 for none; it never names a group box.
    int focus = -1;
    bool ended = false;
    INT_PTR result = 0;
};

std::vector<Dialog*> Dialogs; // the dialogs that run, innermost last

// The handle is compared with the running dialogs and not dereferenced, so null or the handle of a
// finished dialog gives nullptr.
Dialog* FromHandle(HWND handle)
{
    for (Dialog* dialog : Dialogs)
        if (reinterpret_cast<HWND>(dialog) == handle)
            return dialog;
    return nullptr;
}

HWND HandleOf(Dialog* dialog) { return reinterpret_cast<HWND>(dialog); }
LPARAM HandleOf(Control* control) { return reinterpret_cast<LPARAM>(control); }

// Runs the procedure before returning. It may call EndDialog meanwhile, so callers that go on
// afterwards check ended again.
INT_PTR Send(Dialog* dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    return dialog->procedure(HandleOf(dialog), message, wParam, lParam);
}

// The id goes in the low word and BN_CLICKED in the high word. The control is 0 when a key or the
// close box, not a button, caused the command.
void Command(Dialog* dialog, WORD id, LPARAM control)
{
    Send(dialog, WM_COMMAND, static_cast<WPARAM>(id) | static_cast<WPARAM>(BN_CLICKED) << 16,
         control);
}

void Click(Dialog* dialog, int index)
{
    Control& control = dialog->controls[static_cast<std::size_t>(index)];
    Command(dialog, control.id, HandleOf(&control));
}

// Takes -1 as "nothing found" and keeps the focus, so search results can be passed in unchecked.
// Any other index must be that of a button, since its pointer is used without a test.
void SetFocus(Dialog* dialog, int index)
{
    if (index < 0 || index == dialog->focus)
        return;
    if (dialog->focus >= 0)
        dialog->controls[static_cast<std::size_t>(dialog->focus)].button->SetFocused(false);
    dialog->focus = index;
    dialog->controls[static_cast<std::size_t>(index)].button->SetFocused(true);
}

// The next tab stop after the focus in template order (before it when step
// is -1), wrapping around; from no focus, the first or the last.
int NextTabStop(const Dialog* dialog, int from, int step)
{
    int count = static_cast<int>(dialog->controls.size());
    if (count == 0)
        return -1;
    // Starts one step outside the list when nothing has the focus: with 5 controls, step 1 starts
    // at 4 and looks at 0 first, step -1 starts at 0 and looks at 4 first.
    int at = from >= 0 ? from : (step > 0 ? count - 1 : 0);
    for (int tries = 0; tries < count; tries++) {
        // Adding count keeps the remainder from going negative: from 0 with step -1 and 5
        // controls, (0 - 1 + 5) % 5 is 4. The last try comes back to the starting control, so a
        // lone tab stop finds itself.
        at = (at + step + count) % count;
        const Control& control = dialog->controls[static_cast<std::size_t>(at)];
        if (control.Focusable() && (control.style & WindowTabStop))
            return at;
    }
    return -1;
}

// The next control within the focus's group: from the control with WS_GROUP
// at or before it up to the next control with WS_GROUP.
int NextInGroup(const Dialog* dialog, int from, int step)
{
    if (from < 0)
        return -1;
    int count = static_cast<int>(dialog->controls.size());
    // The group is the half-open range from first to end. With WS_GROUP on controls 0 and 3, the
    // focus on 2 gives first 0 and end 3. Without the style, the range runs to the ends of the
    // list.
    int first = from;
    while (first > 0 && !(dialog->controls[static_cast<std::size_t>(first)].style & WindowGroup))
        first--;
    int end = from + 1;
    while (end < count && !(dialog->controls[static_cast<std::size_t>(end)].style & WindowGroup))
        end++;
    int size = end - first;
    int at = from;
    for (int tries = 0; tries < size; tries++) {
        // Wraps inside the group: for first 0, size 3 and the focus on 2, step 1 gives (2 + 1 + 3)
        // % 3, which is 0. Unlike Tab, arrows also reach buttons without WS_TABSTOP.
        at = first + ((at - first + step + size) % size);
        if (dialog->controls[static_cast<std::size_t>(at)].Focusable())
            return at;
    }
    return -1;
}

// The control whose mnemonic is c, looking after the focus first.
int MnemonicControl(const Dialog* dialog, char32_t c)
{
    int count = static_cast<int>(dialog->controls.size());
    for (int i = 1; i <= count; i++) {
        // With the focus on 2 of 5 controls the order is 3, 4, 0, 1, 2, so pressing a shared
        // mnemonic again moves on to the next control. With no focus, -1 + 1 + 5 starts at 0.
        int at = (dialog->focus + i + count) % count;
        const Control& control = dialog->controls[static_cast<std::size_t>(at)];
        // A hidden or disabled button is passed over, and so is a hidden group box, which leaves
        // the mnemonic to another control that has it.
        bool usable = control.button != nullptr ? control.Focusable()
                                                : control.box != nullptr && control.box->visible();
        if (usable && control.mnemonic == c)
            return at;
    }
    return -1;
}

void DialogWindow::Key(int event)
{
    Dialog* dialog = dialog_;
    // Events can still arrive between EndDialog and the end of the modal loop; they must not send
    // further commands.
    if (dialog->ended)
        return;
    int key = Fl::event_key();
    // Handled before the key-up test below, because the button is given both the press and the
    // release of Space.
    if (key == ' ') {
        // The focused button presses itself with Space.
        if (dialog->focus >= 0)
            dialog->controls[static_cast<std::size_t>(dialog->focus)].button->Key(event);
        return;
    }
    if (event == FL_KEYUP)
        return;
    bool shift = Fl::event_state(FL_SHIFT) != 0;
    // Alt is not among these, so Alt with a letter works as a mnemonic just as the bare letter
    // does.
    bool commandKey = Fl::event_state(FL_CTRL | FL_META) != 0;
    switch (key) {
    case FL_Tab:
        if (!commandKey)
            SetFocus(dialog, NextTabStop(dialog, dialog->focus, shift ? -1 : 1));
        return;
    case FL_Left:
    case FL_Up:
        SetFocus(dialog, NextInGroup(dialog, dialog->focus, -1));
        return;
    case FL_Right:
    case FL_Down:
        SetFocus(dialog, NextInGroup(dialog, dialog->focus, 1));
        return;
    case FL_Enter:
    case FL_KP_Enter:
        // Enter clicks the focused button, whichever it is; the default push button style plays no
        // part here. Without a focus it sends IDOK with no control handle.
        if (dialog->focus >= 0)
            Click(dialog, dialog->focus);
        else
            Command(dialog, IDOK, 0);
        return;
    case FL_Escape:
        Command(dialog, IDCANCEL, 0);
        return;
    case FL_F + 4:
        if (Fl::event_alt())
            Close();
        return;
    default:
        break;
    }

    // A typed character presses the button whose mnemonic it is, whatever
    // the keyboard layout; a group box's mnemonic goes to the control after it.
    if (commandKey)
        return;
    char32_t typed = platform::FoldCase(platform::FirstCodePoint(Fl::event_text()));
    // Keys that give no text stop here; a 0 would otherwise match any control whose mnemonic is 0.
    if (typed == 0)
        return;
    int at = MnemonicControl(dialog, typed);
    if (at < 0)
        return;
    if (dialog->controls[static_cast<std::size_t>(at)].button != nullptr) {
        // The click comes first, and its handler may end the dialog; the focus follows only while
        // the dialog still runs.
        Click(dialog, at);
        if (!dialog->ended)
            SetFocus(dialog, at);
    } else {
        // The search starts at the group box itself, so the focus goes to the first usable tab
        // stop after it, wrapping to the top if none follows.
        SetFocus(dialog, NextTabStop(dialog, at, 1));
    }
}

void DialogWindow::Close()
{
    // The close box: WM_CLOSE, which the default handling turns into IDCANCEL.
    Dialog* dialog = dialog_;
    if (dialog->ended)
        return;
    // A procedure that returns nonzero for WM_CLOSE keeps the dialog open, and one that has called
    // EndDialog itself gets no second command. PadDialogProc returns FALSE, so it receives
    // IDCANCEL and ends there.
    if (!Send(dialog, WM_CLOSE, 0, 0) && !dialog->ended)
        Command(dialog, IDCANCEL, 0);
}

// Builds the controls of the template into the window; false, with the
// error set, for a control this layer cannot show.
bool BuildControls(Dialog* dialog, const platform::DialogTemplate& dialogTemplate,
                   const platform::DialogFont& font)
{
    dialog->controls.reserve(dialogTemplate.items.size());
    for (const platform::DialogItem& item : dialogTemplate.items) {
        // A template can name the button class by its ordinal or by text in any letter case.
        bool button = (item.windowClass.kind == platform::DialogName::Kind::Ordinal &&
                       item.windowClass.ordinal == ButtonClassOrdinal) ||
                      (item.windowClass.kind == platform::DialogName::Kind::Text &&
                       platform::SameIgnoringAsciiCase(item.windowClass.text, std::string_view("button")));
        std::uint32_t type = item.style & ButtonTypeMask;
        // One unsupported item refuses the whole dialog. Widgets already added are children of the
        // window and are deleted with it.
        if (!button || (type != ButtonPush && type != ButtonDefaultPush && type != ButtonGroupBox)) {
            SetLastError(ErrorCannotFindWindowClass);
            return false;
        }
        // A dialog unit is a quarter of the base width across and an eighth of the base height
        // down: a width of 50 with baseX 6 gives 75 pixels.
        int x = platform::DialogUnitsToPixels(item.x, font.baseX, 4);
        int y = platform::DialogUnitsToPixels(item.y, font.baseY, 8);
        int w = platform::DialogUnitsToPixels(item.width, font.baseX, 4);
        int h = platform::DialogUnitsToPixels(item.height, font.baseY, 8);
        platform::Label label = platform::ParseLabel(
            item.title.kind == platform::DialogName::Kind::Text ? std::u16string_view(item.title.text)
                                                                : std::u16string_view());
        // The id is cut to 16 bits, the width that WM_COMMAND carries: 0xFFFFFFFF becomes 65535.
        Control control{dialog, static_cast<WORD>(item.id), item.style, nullptr, nullptr,
                        label.mnemonic};
        Fl_Widget* widget;
        if (type == ButtonGroupBox) {
            // The two alignment bits are one field. Both set mean centre, so that is tested first;
            // 0x0200 alone is right, and the rest is left.
            std::uint32_t align = item.style & ButtonAlignMask;
            auto side = align == ButtonAlignMask ? platform::GroupBox::Align::Center
                        : align == ButtonRight   ? platform::GroupBox::Align::Right
                                                 : platform::GroupBox::Align::Left;
            control.box = new platform::GroupBox(x, y, w, h, std::move(label), font, side);
            widget = control.box;
        } else {
            control.button = new platform::PushButton(x, y, w, h, std::move(label), font);
            control.button->SetDisabled((item.style & WindowDisabled) != 0);
            widget = control.button;
        }
        if (!(item.style & WindowVisible))
            widget->hide();
        dialog->window->add(widget);
        dialog->controls.push_back(control);
    }
    for (std::size_t i = 0; i < dialog->controls.size(); i++) {
        Control& control = dialog->controls[i];
        if (control.button == nullptr)
            continue;
        int index = static_cast<int>(i);
        // The callbacks keep an index and the Dialog's address, so the Dialog has to outlive the
        // buttons. Pressing moves the focus; the command waits for the click, which is dropped
        // once the dialog has ended.
        control.button->pressed = [dialog, index] { SetFocus(dialog, index); };
        control.button->clicked = [dialog, index] {
            if (!dialog->ended)
                Click(dialog, index);
        };
    }
    return true;
}

} // namespace

// Gives the procedure of a running dialog and whether it has ended. For an unknown handle it
// returns nullptr and leaves *ended untouched.
DLGPROC platform::DialogProcedure(HWND window, bool* ended)
{
    Dialog* dialog = FromHandle(window);
    if (dialog == nullptr)
        return nullptr;
    *ended = dialog->ended;
    return dialog->procedure;
}

// Returns -1 if the dialog cannot be set up; otherwise blocks until EndDialog or a quit and
// returns the result. The template is parsed before the display is opened, so a bad one is
// reported even without a display.
extern "C" INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND,
                                          DLGPROC dialogProc, LPARAM initParam)
{
    HMODULE module = reinterpret_cast<HMODULE>(instance);
    HRSRC resource = FindResourceA(module, templateName, RT_DIALOG);
    if (resource == nullptr)
        return -1;
    HGLOBAL loaded = LoadResource(module, resource);
    const auto* bytes = static_cast<const std::uint8_t*>(LockResource(loaded));
    DWORD size = SizeofResource(module, resource);
    if (bytes == nullptr || dialogProc == nullptr) {
        SetLastError(bytes == nullptr ? ERROR_RESOURCE_DATA_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto dialogTemplate = platform::ParseDialogTemplate({bytes, size});
    if (!dialogTemplate) {
        SetLastError(ErrorInvalidData);
        return -1;
    }
    if (!platform::OpenDisplay()) {
        // Windows always has a desktop to show a dialog on; here the user
        // would otherwise see nothing at all.
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "%s: no window can be shown: cannot open display \"%s\"\n",
                     program_invocation_short_name, display != nullptr ? display : "");
        SetLastError(ErrorDeviceNotConnected);
        return -1;
    }

    platform::DialogFont font =
        dialogTemplate->hasFont
            ? platform::DialogFontFor(dialogTemplate->typeface, dialogTemplate->pointSize)
            : platform::SystemFont();
    // Another face, or the desktop's scale, can make the text wider than the
    // layout that the base units give: the text takes the size that keeps
    // every push button's label inside its focus rectangle.
    font = platform::FontFitting(font, [&](const platform::DialogFont& candidate) {
        for (const platform::DialogItem& item : dialogTemplate->items) {
            std::uint32_t type = item.style & ButtonTypeMask;
            if ((type != ButtonPush && type != ButtonDefaultPush) ||
                item.title.kind != platform::DialogName::Kind::Text)
                continue;
            // The button is measured in the candidate font's own base units, so label and button
            // change size together as candidates are tried.
            int w = platform::DialogUnitsToPixels(item.width, candidate.baseX, 4);
            int h = platform::DialogUnitsToPixels(item.height, candidate.baseY, 8);
            if (!platform::LabelClearOfFocus(platform::ParseLabel(item.title.text), candidate, w, h))
                return false;
        }
        return true;
    });
    // Computed after the fitting, because window and controls must use the base units of the font
    // finally chosen.
    int w = platform::DialogUnitsToPixels(dialogTemplate->width, font.baseX, 4);
    int h = platform::DialogUnitsToPixels(dialogTemplate->height, font.baseY, 8);
    int x = platform::DialogUnitsToPixels(dialogTemplate->x, font.baseX, 4);
    int y = platform::DialogUnitsToPixels(dialogTemplate->y, font.baseY, 8);
    // Centring replaces the template's position: a window 600 wide on a screen 1920 wide gets x =
    // 660.
    if (dialogTemplate->style & DialogCenter) {
        x = (Fl::w() - w) / 2;
        y = (Fl::h() - h) / 2;
    }

    Dialog dialog;
    dialog.procedure = dialogProc;
    dialog.window = std::make_unique<DialogWindow>(&dialog, x, y, w, h);
    dialog.window->copy_label(platform::Utf8FromUtf16(dialogTemplate->title).c_str());
    if (!(dialogTemplate->style & WindowCaption))
        dialog.window->border(0);
    if (!BuildControls(&dialog, *dialogTemplate, font))
        return -1;
    // Entered after the controls are built, so a failed build leaves no dangling entry, and before
    // WM_INITDIALOG, so that SetWindowTextA and EndDialog already find the dialog from inside that
    // message.
    Dialogs.push_back(&dialog);

    int first = NextTabStop(&dialog, -1, 1);
    WPARAM firstHandle = first >= 0 ? static_cast<WPARAM>(HandleOf(&dialog.controls[static_cast<std::size_t>(first)])) : 0;
    // A nonzero answer asks for the default focus on the first tab stop; FALSE leaves the focus as
    // it is.
    if (Send(&dialog, WM_INITDIALOG, firstHandle, initParam) && !dialog.ended)
        SetFocus(&dialog, first);

    bool unquit = true;
    // A procedure that ends the dialog during WM_INITDIALOG never gets its window mapped; its
    // result is still returned, as unquit stays true.
    if (!dialog.ended) {
        dialog.window->Map(dialogTemplate->style);
        unquit = platform::RunModalLoop([&dialog] { return dialog.ended; });
    }

    // The handle is a stack address that dies with this call, so its timers and its entry in
    // Dialogs must go before the return.
    platform::DestroyTimers(HandleOf(&dialog));
    std::erase(Dialogs, &dialog);
    dialog.window->hide();
    dialog.window.reset();
    // Pushes the window's removal out to the display now, since the caller may block next:
    // LauncherMain goes on to wait for the players to end.
    Fl::flush();
    return unquit ? dialog.result : 0;
}

// Marks the dialog and destroys nothing. The modal loop sees ended, and DialogBoxParamA then tears
// the window down, so code still running inside the procedure or a click can go on using it. A
// second call before that replaces the result.
extern "C" BOOL WINAPI EndDialog(HWND window, INT_PTR result)
{
    Dialog* dialog = FromHandle(window);
    if (dialog == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    dialog->ended = true;
    dialog->result = result;
    return TRUE;
}

extern "C" BOOL WINAPI SetWindowTextA(HWND window, LPCSTR text)
{
    Dialog* dialog = FromHandle(window);
    if (dialog == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // copy_label keeps its own copy, so the temporary UTF-8 string may go at the end of this
    // statement.
    dialog->window->copy_label(platform::Utf8FromAnsi(text).c_str());
    return TRUE;
}
