#pragma once
// The program's global hotkeys on X11: one registry from hotkey id to key, modifiers and
// callback, each key grabbed on the root window for its modifiers with and without
// NumLock and CapsLock (or the key stops working while either is on). Presses arrive on
// the connection that grabbed them (SDL's) and are matched here; a key held past the
// server's auto-repeat delay counts once. A grab holds a keycode, so when the keyboard
// mapping changes (a layout switch) every hotkey is grabbed again on the key that now
// carries its key. UI thread only, like the window that owns it.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace morvelin {

class GlobalHotkeys {
public:
    using Callback = std::function<void()>;

    GlobalHotkeys() = default;
    ~GlobalHotkeys() { clear(); }
    GlobalHotkeys(const GlobalHotkeys&) = delete;
    GlobalHotkeys& operator=(const GlobalHotkeys&) = delete;

    // Binds the registry to the connection whose events will carry the presses.
    void attach(Display* display);

    // Registers `id` and grabs its key, first releasing the key the id held before. Empty once
    // the key is held; else the "RegisterHotKey(id {})" failure text, and the id is no longer
    // registered. A registered hotkey whose key a mapping change moves onto one that another
    // program holds, or that the new layout lacks, stays registered without its grab and is
    // tried again at the next change.
    // Modifiers and keys are OverlayWindow's Mod* and Key* values.
    std::string add(int id, std::uint32_t modifiers, std::uint32_t virtualKey, Callback callback);
    // Releases the id's key; nothing when it has none.
    void remove(int id);
    void clear();
    // Whether the id's key is held now; a registered hotkey may have lost it to a change.
    bool grabbed(int id) const;

    // Called before each round of events: a held hotkey whose key is up by now may be
    // pressed again (see pressed()).
    void noteKeyboard();
    // True for a report of a changed keyboard or modifier mapping, which marks the grabs stale.
    bool noteMappingChange(const XEvent& event);
    // Called after each round of events: when the mapping changed (however many of the round's
    // events said so), lets go of the grabs that moved, grabs each hotkey on the key that now
    // carries its key and logs each one newly taken. True when it did.
    bool catchUp();
    // The callback of the hotkey this event presses; empty for other events and for a held
    // key's repeats. A copy: the callback may change the registry.
    Callback pressed(const XEvent& event);

private:
    struct Hotkey {
        Callback callback;
        std::uint32_t modifiers = 0;
        std::uint32_t virtualKey = 0;
        // The key and modifier mask it holds, or last tried to hold.
        unsigned keycode = 0;
        unsigned modifierMask = 0;
        // The modifier sets grabbed on the keycode (each lock variant); empty while not held.
        std::vector<unsigned> grabs;
    };

    std::string grab(int id, Hotkey& hotkey);
    unsigned modifierMask(std::uint32_t modifiers) const;
    std::vector<unsigned> lockVariants() const;
    bool keyDown(unsigned keycode) const;
    void readModifierMapping();
    void ungrab(Hotkey& hotkey);

    Display* display_ = nullptr;
    Window root_ = None;
    int xkbEventBase_ = -1;
    unsigned numLockMask_ = 0;
    unsigned altMask_ = Mod1Mask;
    unsigned superMask_ = Mod4Mask;
    unsigned repeatDelayMs_ = 660;
    bool mappingStale_ = false;
    // The key of the last hotkey press while it may still be held, and when it went down.
    unsigned heldKeycode_ = 0;
    Time heldSince_ = 0;
    // The request serial at which the key map showed the held key up (0: not seen up).
    // Presses reported with an earlier serial were on their way before that.
    unsigned long releasedSerial_ = 0;
    std::map<int, Hotkey> hotkeys_;
};

}  // namespace morvelin
