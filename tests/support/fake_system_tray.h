// A stand-in for a panel's X system tray: it owns the tray selection of
// screen 0 on a display, as a tray host does, and docks nothing. Include it
// after other headers: Xlib defines short macros (None, Status, Bool).
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace orv::testing {

class FakeSystemTray {
 public:
  explicit FakeSystemTray(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    const Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(dpy_, selection, win, CurrentTime);
    XSync(dpy_, False);
    owned_ = XGetSelectionOwner(dpy_, selection) == win;
  }
  ~FakeSystemTray() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);  // the window goes, and the selection with it
  }
  FakeSystemTray(const FakeSystemTray&) = delete;
  FakeSystemTray& operator=(const FakeSystemTray&) = delete;

  bool Owned() const { return owned_; }

 private:
  Display* dpy_;
  bool owned_ = false;
};

}  // namespace orv::testing
