// A stand-in for the dialogs the launcher drives: shows top-level windows one
// after the other, each with a WM_CLASS class and a title, and writes the keys
// each one receives to a log in the launcher's key-string notation.
//
//   launcher_test_window LOG [--wm-name-only] CLASS TITLE UNTIL [CLASS TITLE UNTIL ...]
//
// A window stays until the keys it received end with UNTIL ("-" never: it
// stays until asked to close), then it goes and the next one comes. Log lines:
//   shown <title>
//   keys <title>: <keys received so far>
//   closed <title>          (asked through WM_DELETE_WINDOW)
//   done <title>            (UNTIL reached)
// The program ends after the last window, or after 60 s.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct named {
    KeySym sym;
    const char* name;
};
const named NAMES[] = {
    {XK_F1, "F1"},       {XK_F2, "F2"},         {XK_F3, "F3"},       {XK_F4, "F4"},        {XK_F5, "F5"},
    {XK_F6, "F6"},       {XK_F7, "F7"},         {XK_F8, "F8"},       {XK_F9, "F9"},        {XK_F10, "F10"},
    {XK_F11, "F11"},     {XK_F12, "F12"},       {XK_Insert, "INSERT"}, {XK_Delete, "DELETE"}, {XK_Home, "HOME"},
    {XK_End, "END"},     {XK_Prior, "PGUP"},    {XK_Next, "PGDN"},   {XK_Tab, "TAB"},      {XK_Return, "ENTER"},
    {XK_BackSpace, "BKSP"}, {XK_Print, "PRTSC"}, {XK_Escape, "ESCAPE"}, {XK_Up, "UP"},     {XK_Down, "DOWN"},
    {XK_Left, "LEFT"},   {XK_Right, "RIGHT"},
};

FILE* g_log = nullptr;

void log_line(const std::string& s) {
    std::fprintf(g_log, "%s\n", s.c_str());
    std::fflush(g_log);
}

// The notation of one key press.
std::string notation(XKeyEvent& ev) {
    KeySym base = XLookupKeysym(&ev, 0);
    if (base == XK_Shift_L || base == XK_Shift_R || base == XK_Control_L || base == XK_Control_R ||
        base == XK_Alt_L || base == XK_Alt_R || base == XK_Meta_L)
        return "";
    std::string prefix;
    if (ev.state & ControlMask) prefix += '^';
    if (ev.state & Mod1Mask) prefix += '@';
    for (const auto& n : NAMES)
        if (n.sym == base) return prefix + ((ev.state & ShiftMask) ? "~" : "") + "{" + n.name + "}";
    char buf[16] = {};
    KeySym sym = 0;
    unsigned saved = ev.state;
    ev.state &= ~(ControlMask | Mod1Mask);   // the character without Ctrl and Alt
    int n = XLookupString(&ev, buf, sizeof buf - 1, &sym, nullptr);
    ev.state = saved;
    if (n == 1 && static_cast<unsigned char>(buf[0]) >= 0x20 && static_cast<unsigned char>(buf[0]) < 0x80)
        return prefix + buf[0];
    // Latin-1 and other characters: UTF-8 of the keysym's character.
    unsigned cp = sym >= 0x01000000 ? static_cast<unsigned>(sym & 0xFFFFFF) : static_cast<unsigned>(sym);
    std::string out;
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) out += static_cast<char>(0xC0 | (cp >> 6)), out += static_cast<char>(0x80 | (cp & 0x3F));
    else
        out += static_cast<char>(0xE0 | (cp >> 12)), out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            out += static_cast<char>(0x80 | (cp & 0x3F));
    return prefix + out;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s LOG [--wm-name-only] CLASS TITLE UNTIL ...\n", argv[0]);
        return 2;
    }
    g_log = std::fopen(argv[1], "a");
    if (!g_log) return 2;
    int i = 2;
    bool wm_name_only = false;
    if (!std::strcmp(argv[i], "--wm-name-only")) wm_name_only = true, ++i;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 3;
    Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    std::time_t end = std::time(nullptr) + 60;

    for (; i + 2 < argc; i += 3) {
        std::string cls = argv[i], title = argv[i + 1], until = argv[i + 2];
        Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 100, 300, 120, 1, 0, 0xFFFFFF);
        XClassHint hint{const_cast<char*>("dlg"), const_cast<char*>(cls.c_str())};
        XSetClassHint(d, w, &hint);
        XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.c_str()), static_cast<int>(title.size()));
        if (!wm_name_only)
            XChangeProperty(d, w, net_name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.c_str()),
                            static_cast<int>(title.size()));
        XSetWMProtocols(d, w, &wm_delete, 1);
        XSelectInput(d, w, KeyPressMask | StructureNotifyMask | FocusChangeMask);
        XMapRaised(d, w);
        std::string keys;
        bool open = true;
        while (open && std::time(nullptr) < end) {
            if (!XPending(d)) {
                pollfd p{ConnectionNumber(d), POLLIN, 0};
                poll(&p, 1, 200);
                continue;
            }
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify) log_line("shown " + title);
            if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
            if (ev.type == KeyPress) {
                std::string k = notation(ev.xkey);
                if (k.empty()) continue;
                keys += k;
                log_line("keys " + title + ": " + keys);
                if (until != "-" && ends_with(keys, until)) {
                    log_line("done " + title);
                    open = false;
                }
            }
            if (ev.type == ClientMessage && static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete) {
                log_line("closed " + title);
                open = false;
            }
        }
        XDestroyWindow(d, w);
        XSync(d, False);
    }
    XCloseDisplay(d);
    return 0;
}
