// The window system as the launcher's scripts see it: top-level windows found
// by class and title, a foreground window, and keys typed into it.
//
// The real one is X11 (lnch_x11.cpp: WM_CLASS class part, _NET_WM_NAME else
// WM_NAME, keys through XTest); tests put a fake in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launcher/lnch_keys.h"

using win_id = std::uint64_t;   // 0 = none

class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    // The first top-level window, topmost first, whose class and title equal
    // the ones given (exact, case-sensitive); a null class or title is any.
    virtual win_id Find(const char* cls, const char* title) = 0;
    // Raises the window and gives it the keyboard focus.
    virtual bool Activate(win_id w) = 0;
    // The window that has the keyboard focus (the top-level one), 0 if none.
    virtual win_id Foreground() = 0;
    // Types the strokes into whatever has the focus. 0 on success.
    virtual int SendStrokes(const std::vector<key_stroke>& keys) = 0;
    // Asks the window to close, as its close box would (WM_DELETE_WINDOW).
    virtual void RequestClose(win_id w) = 0;
    // True while a window manager runs (it frames windows and handles Alt+F4).
    virtual bool WindowManagerRunning() { return false; }
};

// The X11 window system on $DISPLAY; null when there is no display.
std::unique_ptr<WindowSystem> OpenX11WindowSystem(std::string* error = nullptr);
