// The window system on X11: top-level windows by WM_CLASS (its class part)
// and title (_NET_WM_NAME, else WM_NAME), focus through the window manager's
// _NET_ACTIVE_WINDOW when one runs and XSetInputFocus, keys through XTest.
//
// Only this file includes the X headers: their macros (KeyPress, None, Bool,
// Status, ...) clash with Qt's names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "launcher/lnch_windows.h"

namespace {

// Xlib's error handler has no user argument, so the code passes through this variable. A method
// clears it before a request that waits for a reply and reads it afterwards; an error of that
// request has arrived by then.
int g_x_error = 0;

// The default handler ends the process; a window that vanished between the
// listing and a property read is normal here.
int record_error(Display*, XErrorEvent* e) {
    g_x_error = e->error_code;
    return 0;
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Closes the connection on each way out of SendStrokes; a failed open leaves a null pointer, which
// is skipped.
struct display_ptr {
    Display* d = nullptr;
    explicit display_ptr(Display* x) : d(x) {}
    ~display_ptr() {
        if (d) XCloseDisplay(d);
    }
    display_ptr(const display_ptr&) = delete;
    display_ptr& operator=(const display_ptr&) = delete;
};

// Owns the connection it is given and closes it at the end. The ids it hands out name client
// windows, not the frames around them: Find and Foreground both go through client_of, so their
// results can be compared. The display name is kept because SendStrokes opens a further connection
// to the same display.
class X11Windows : public WindowSystem {
public:
    explicit X11Windows(Display* d, std::string name) : dpy_(d), name_(std::move(name)) {
        // False creates an atom that does not exist yet, so the comparisons below have a real atom
        // to work with even when no window manager has run.
        wm_state_ = XInternAtom(dpy_, "WM_STATE", False);
        net_wm_name_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
        utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
        net_active_ = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
        wm_check_ = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
        wm_protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        wm_delete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    }
    ~X11Windows() override { XCloseDisplay(dpy_); }

    win_id Find(const char* cls, const char* title) override {
        // The topmost match wins because top_levels lists from the top down. The tests apply to
        // the client inside a frame, since the frame does not carry the application's class and
        // title.
        for (Window top : top_levels()) {
            Window w = client_of(top);
            if (!viewable(w)) continue;
            if (cls && class_of(w) != cls) continue;
            if (title) {
                bool has = false;
                std::string t = title_of(w, has);
                // A window without a title does not match, not even a search for "".
                if (!has || t != title) continue;
            }
            return w;
        }
        return 0;
    }

    bool Activate(win_id id) override {
        Window w = static_cast<Window>(id);
        // The X server refuses the focus to a window that is not viewable, so this is tested
        // first.
        if (!viewable(w)) return false;
        if (wm_running()) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = w;
            ev.xclient.message_type = net_active_;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = 2;   // a tool asks, not the application
            ev.xclient.data.l[1] = CurrentTime;
            // The message names the client but goes to the root window with these masks, which is
            // how a window manager receives such requests.
            XSendEvent(dpy_, DefaultRootWindow(dpy_), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        }
        // Stacking order is among the root's children, so the frame is raised, while the focus
        // goes to the client itself.
        XRaiseWindow(dpy_, frame_of(w));
        XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
        XSync(dpy_, False);
        // The window manager may move the focus a little later.
        for (int i = 0; i < 50 && Foreground() != id; ++i) pause_ms(2);
        return Foreground() == id;
    }

    win_id Foreground() override {
        Window f = 0;
        int revert = 0;
        XGetInputFocus(dpy_, &f, &revert);
        // 0 (None) and PointerRoot are focus modes, not windows.
        if (f == 0 || f == PointerRoot) return 0;
        // The focus may lie on a child inside the client. Climbing to the root child and coming
        // down again gives the same id that Find returns.
        Window top = frame_of(f);
        return top ? client_of(top) : 0;
    }

    int SendStrokes(const std::vector<key_stroke>& keys) override {
        // A connection of its own for each string sees the keyboard layout
        // as it is now (a long-lived one keeps the layout it started with).
        display_ptr d(XOpenDisplay(name_.c_str()));
        if (!d.d) return -1;
        int ev = 0, err = 0, maj = 0, min = 0;
        if (!XTestQueryExtension(d.d, &ev, &err, &maj, &min)) return -1;
        // With Caps Lock on, typed letters would come out in the other case.
        clear_caps_lock(d.d);
        return send(d.d, keys);
    }

    void RequestClose(win_id id) override {
        if (wm_running()) return;   // the window manager closes on Alt+F4
        Window w = static_cast<Window>(id);
        Atom* protocols = nullptr;
        int n = 0;
        bool speaks = false;
        if (XGetWMProtocols(dpy_, w, &protocols, &n)) {
            // Only a window that lists WM_DELETE_WINDOW among its protocols understands the
            // message; others are left alone.
            for (int i = 0; i < n; ++i) speaks = speaks || protocols[i] == wm_delete_;
            XFree(protocols);
        }
        if (!speaks) return;
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = wm_protocols_;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(wm_delete_);
        ev.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server delivers the event to the client that created the
        // window.
        XSendEvent(dpy_, w, False, NoEventMask, &ev);
        XSync(dpy_, False);
    }

    bool WindowManagerRunning() override { return wm_running(); }

private:
    Display* dpy_;
    std::string name_;
    Atom wm_state_, net_wm_name_, utf8_, net_active_, wm_check_, wm_protocols_, wm_delete_;

    // Root children, topmost first.
    std::vector<Window> top_levels() {
        Window root = 0, parent = 0, *kids = nullptr;
        unsigned n = 0;
        std::vector<Window> out;
        if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &kids, &n)) {
            // XQueryTree lists children from bottom to top, so the list is read backwards.
            for (unsigned i = n; i > 0; --i) out.push_back(kids[i - 1]);
            if (kids) XFree(kids);
        }
        return out;
    }

    bool has_wm_state(Window w) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        g_x_error = 0;
        // Asks for zero bytes, because only the presence of the property matters: the type stays 0
        // when the window does not have it.
        int rc = XGetWindowProperty(dpy_, w, wm_state_, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                                    &data);
        if (data) XFree(data);
        return rc == Success && !g_x_error && type != 0;
    }

    // A window manager puts each client in a frame; the client is the first
    // window at or below the frame with WM_STATE. Without one, the root child.
    Window client_of(Window top) {
        // Breadth first, so a window nearer the frame is found before a deeper one. The limit of
        // 64 windows bounds the round trips to the server; past it, `top` itself is returned.
        std::deque<Window> queue{top};
        for (int visited = 0; !queue.empty() && visited < 64; ++visited) {
            Window w = queue.front();
            queue.pop_front();
            if (has_wm_state(w)) return w;
            Window root = 0, parent = 0, *kids = nullptr;
            unsigned n = 0;
            if (XQueryTree(dpy_, w, &root, &parent, &kids, &n)) {
                for (unsigned i = 0; i < n; ++i) queue.push_back(kids[i]);
                if (kids) XFree(kids);
            }
        }
        return top;
    }

    // The root child that holds `w`.
    Window frame_of(Window w) {
        Window root_w = DefaultRootWindow(dpy_);
        // Climbs parent by parent: from a text field in a client in a frame it passes the client
        // and returns the frame, whose parent is the root. The root itself has parent 0 and is
        // returned as it is. The result is 0 when a window vanishes on the way or the nesting
        // passes 64 levels.
        for (int depth = 0; depth < 64; ++depth) {
            Window root = 0, parent = 0, *kids = nullptr;
            unsigned n = 0;
            g_x_error = 0;
            if (!XQueryTree(dpy_, w, &root, &parent, &kids, &n) || g_x_error) return 0;
            if (kids) XFree(kids);
            if (parent == root_w || parent == 0) return w;
            w = parent;
        }
        return 0;
    }

    bool viewable(Window w) {
        XWindowAttributes a{};
        g_x_error = 0;
        if (!XGetWindowAttributes(dpy_, w, &a) || g_x_error) return false;
        // A window is viewable only when it and its ancestors are mapped, so hidden and unmapped
        // windows are not found.
        return a.map_state == IsViewable;
    }

    std::string class_of(Window w) {
        XClassHint hint{};
        g_x_error = 0;
        std::string out;
        if (XGetClassHint(dpy_, w, &hint) && !g_x_error) {
            if (hint.res_class) out = hint.res_class;
        }
        // Xlib allocates the two strings separately, and either may be set even when the class is
        // not used.
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    }

    // The title in UTF-8; `has` is false when the window has none.
    std::string title_of(Window w, bool& has) {
        has = false;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        g_x_error = 0;
        // The length counts units of 32 bits, so up to 4096 bytes of the title are read. A missing
        // property also returns Success, which is why the type is tested as well.
        if (XGetWindowProperty(dpy_, w, net_wm_name_, 0, 1024, False, utf8_, &type, &format, &count, &after, &data) ==
                Success &&
            !g_x_error && type == utf8_ && format == 8) {
            std::string t(reinterpret_cast<char*>(data), count);
            XFree(data);
            has = true;
            return t;
        }
        if (data) XFree(data);
        XTextProperty prop{};
        g_x_error = 0;
        if (!XGetWMName(dpy_, w, &prop) || g_x_error || !prop.value) return "";
        std::string t;
        char** list = nullptr;
        int n = 0;
        // A positive result counts characters that could not be converted and still comes with a
        // usable list; errors are negative.
        if (Xutf8TextPropertyToTextList(dpy_, &prop, &list, &n) >= Success && n > 0 && list) {
            t = list[0];
            has = true;
        }
        if (list) XFreeStringList(list);
        XFree(prop.value);
        return t;
    }

    // The root names a check window, and that window must carry the same property naming itself. A
    // value left behind by a window manager that has ended fails the second step, because its
    // window is gone.
    bool wm_running() {
        auto check = [&](Window w, Window& out) {
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            g_x_error = 0;
            bool ok = XGetWindowProperty(dpy_, w, wm_check_, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                                         &data) == Success &&
                      !g_x_error && type == XA_WINDOW && format == 32 && count == 1;   // one long, no less
            // Xlib returns items of format 32 as C longs, even where a long has 64 bits, hence the
            // read through unsigned long.
            if (ok) out = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
            if (data) XFree(data);
            return ok;
        };
        Window child = 0, self = 0;
        return check(DefaultRootWindow(dpy_), child) && check(child, self) && self == child;
    }

    static void clear_caps_lock(Display* d) {
        XkbStateRec st{};
        if (XkbGetState(d, XkbUseCoreKbd, &st) == Success && (st.locked_mods & LockMask)) {
            XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
            XSync(d, False);
        }
    }

    // One event, then a short gap: Qt takes a release and a press of the same
    // key with the same server time for auto-repeat.
    static void key(Display* d, KeyCode kc, bool down) {
        XTestFakeKeyEvent(d, kc, down ? True : False, CurrentTime);
        // Sends the buffered event and waits until the server has handled it, so the gap that
        // follows is a real one.
        XSync(d, False);
        pause_ms(1);
    }

    static int send(Display* d, const std::vector<key_stroke>& keys) {
        // Characters missing from the layout get a spare keycode (one with no
        // symbol) for the whole string; the keycodes keep their meaning until
        // the receivers have read every key, then they are given back.
        int min_kc = 0, max_kc = 0;
        XDisplayKeycodes(d, &min_kc, &max_kc);
        int per = 0;
        KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
        std::vector<KeyCode> spare;
        for (int kc = min_kc; map && kc <= max_kc; ++kc) {
            bool empty = true;
            // The table holds `per` symbols for each keycode, starting at min_kc. With min_kc 8
            // and per 7, keycode 10 has entries 14 to 20; it is spare when all of them are
            // NoSymbol.
            for (int l = 0; l < per; ++l) empty = empty && map[(kc - min_kc) * per + l] == NoSymbol;
            if (empty) spare.push_back(static_cast<KeyCode>(kc));
        }
        if (map) XFree(map);

        struct plan {
            KeyCode kc = 0;
            bool shift = false;
        };
        std::vector<plan> plans;
        std::vector<std::pair<KeySym, KeyCode>> remapped;
        for (const auto& k : keys) {
            KeySym sym = k.keysym;
            plan p;
            p.kc = XKeysymToKeycode(d, sym);
            // XKeysymToKeycode may find the symbol at a level that needs another modifier, such as
            // AltGr. Only the plain and the shifted level of the first group can be typed here, so
            // other symbols take the spare keycode path. On a US layout "a" matches this test, and
            // "A" the next one, which adds Shift.
            if (p.kc && XkbKeycodeToKeysym(d, p.kc, 0, 0) == sym) {
            } else if (p.kc && XkbKeycodeToKeysym(d, p.kc, 0, 1) == sym) {
                p.shift = true;
            } else {
                p.kc = 0;
                // A character that occurs again reuses the keycode it got the first time.
                for (const auto& [s, kc] : remapped)
                    if (s == sym) p.kc = kc;
                if (!p.kc) {
                    if (remapped.size() >= spare.size()) return -1;   // more odd characters than spare keys
                    // Spare keycodes are handed out in order, so the number remapped so far is the
                    // index of the next free one.
                    KeyCode kc = spare[remapped.size()];
                    // The same symbol at both levels gives the same character with or without
                    // Shift.
                    KeySym both[2] = {sym, sym};
                    XChangeKeyboardMapping(d, kc, 2, both, 1);
                    remapped.emplace_back(sym, kc);
                    p.kc = kc;
                }
            }
            plans.push_back(p);
        }
        // The new mapping must be in force at the server before the first key, and the pause gives
        // the receivers time to notice the change.
        if (!remapped.empty()) {
            XSync(d, False);
            pause_ms(5);
        }
        KeyCode shift = XKeysymToKeycode(d, XK_Shift_L), ctrl = XKeysymToKeycode(d, XK_Control_L),
                alt = XKeysymToKeycode(d, XK_Alt_L);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const key_stroke& k = keys[i];
            // Shift is held when the stroke asks for it or the layout needs it, but not around a
            // stroke that is the Shift key itself, which would press it twice.
            bool use_shift = (k.shift || plans[i].shift) && plans[i].kc != shift;
            // Modifiers go down before the key and come up in the reverse order. Alt+F4 becomes
            // Alt down, F4 down, F4 up, Alt up.
            if (k.ctrl) key(d, ctrl, true);
            if (k.alt) key(d, alt, true);
            if (use_shift) key(d, shift, true);
            key(d, plans[i].kc, true);
            key(d, plans[i].kc, false);
            if (use_shift) key(d, shift, false);
            if (k.alt) key(d, alt, false);
            if (k.ctrl) key(d, ctrl, false);
        }
        if (!remapped.empty()) {
            pause_ms(200);
            for (const auto& r : remapped) {
                KeySym none[2] = {NoSymbol, NoSymbol};
                XChangeKeyboardMapping(d, r.second, 2, none, 1);
            }
        }
        // The caller closes this connection next; the wait makes sure that the server has handled
        // the requests before that.
        XSync(d, False);
        return 0;
    }
};

}  // namespace

std::unique_ptr<WindowSystem> OpenX11WindowSystem(std::string* error) {
    const char* name = std::getenv("DISPLAY");
    // An empty DISPLAY counts as not set.
    if (!name || !*name) {
        if (error) *error = "DISPLAY is not set";
        return nullptr;
    }
    Display* d = XOpenDisplay(name);
    if (!d) {
        if (error) *error = std::string("cannot open display ") + name;
        return nullptr;
    }
    // The handler applies to the whole process, so it also covers the connections SendStrokes
    // opens later.
    XSetErrorHandler(record_error);
    return std::make_unique<X11Windows>(d, name);
}
