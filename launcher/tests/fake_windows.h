// A window system for the tests: windows are (class, title) pairs in a list,
// the keys typed are recorded with the title of the window that had the focus,
// and a test may react to keys (close a dialog, open the next one).
#pragma once

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/lnch_keys.h"
#include "launcher/lnch_windows.h"

class FakeWindows : public WindowSystem {
public:
    struct window {
        win_id id;
        std::string cls, title;
    };
    struct typed {
        std::string title;   // of the focused window ("" when none)
        std::string keys;    // in the notation
        bool operator==(const typed&) const = default;
        friend void PrintTo(const typed& t, std::ostream* os) { *os << "{" << t.title << ": " << t.keys << "}"; }
    };
    std::vector<window> windows;   // bottom first
    win_id focus = 0;
    std::vector<typed> sent;
    std::vector<std::string> close_requests;
    // Called after each string: the test's dialogs react to their keys.
    std::function<void(FakeWindows&, const typed&)> on_keys;

    win_id Open(const std::string& cls, const std::string& title) {
        windows.push_back({++next_, cls, title});
        return next_;
    }
    void Close(const std::string& title) {
        std::erase_if(windows, [&](const window& w) { return w.title == title; });
        if (!Has(focus)) focus = 0;
    }
    bool Has(win_id id) const {
        return std::any_of(windows.begin(), windows.end(), [&](const window& w) { return w.id == id; });
    }
    std::string TitleOf(win_id id) const {
        for (const auto& w : windows)
            if (w.id == id) return w.title;
        return "";
    }

    win_id Find(const char* cls, const char* title) override {
        for (auto it = windows.rbegin(); it != windows.rend(); ++it)
            if ((!cls || it->cls == cls) && (!title || it->title == title)) return it->id;
        return 0;
    }
    bool Activate(win_id w) override {
        if (!Has(w)) return false;
        focus = w;
        return true;
    }
    win_id Foreground() override { return focus; }
    int SendStrokes(const std::vector<key_stroke>& keys) override {
        std::string text;
        for (const auto& k : keys) text += FormatStroke(k);
        typed t{TitleOf(focus), text};
        sent.push_back(t);
        if (on_keys) on_keys(*this, t);
        return 0;
    }
    void RequestClose(win_id w) override {
        if (Has(w)) close_requests.push_back(TitleOf(w));
    }

private:
    win_id next_ = 100;
};
