/*
 * Finds a viewable X11 window by exact title and _NET_WM_PID, polling until a deadline, and asks a
 * window to close through the WM_DELETE_WINDOW protocol. wait_for_window opens its own display
 * connection and repeatedly walks the window tree depth-first through find until a match is
 * mapped. send_close uses a separate connection for one client message. Both install a
 * process-wide handler that discards X errors.
 */
#include "x11_probe.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <thread>

namespace norva::test::x11 {
namespace {

::Window find(Display* display, ::Window root, const std::string& title, pid_t pid) {
  ::Window parent_return, root_return;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root_return, &parent_return, &children, &count)) return 0;
  ::Window found = 0;
  // With only_if_exists set, an atom no client has interned comes back as None, so nothing can
  // match.
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      bool same = title == name;
      XFree(name);
      if (same && pid_atom != None) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        // Reads one item; Xlib returns format-32 data as an array of long, hence the unsigned long
        // read.
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
          found = children[i];
        }
        if (data) XFree(data);
      }
    }
    // Descends even when the title matched but the pid did not, so windows nested under frames are
    // still reached.
    if (!found) found = find(display, children[i], title, pid);
  }
  if (children) XFree(children);
  return found;
}

// Windows of other programs come and go while the tree is walked; a vanished window is
// not an error here.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<FoundWindow> wait_for_window(const std::string& title, pid_t pid, std::chrono::milliseconds timeout) {
  XSetErrorHandler(ignore_x_errors);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<FoundWindow> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!out && std::chrono::steady_clock::now() < deadline) {
    if (::Window w = find(display, DefaultRootWindow(display), title, pid)) {
      XWindowAttributes a{};
      // A match that is not yet viewable keeps the loop going.
      if (XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable) out = FoundWindow{w, a.width, a.height};
    }
    // Polls every 50 ms, so a 1000 ms timeout gives about 20 tree walks.
    if (!out) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(display);
  return out;
}

bool send_close(unsigned long id) {
  XSetErrorHandler(ignore_x_errors);
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // A nonzero status only means the event was sent, not that the client closed.
  Status sent = XSendEvent(display, id, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return sent != 0;
}

}  // namespace norva::test::x11
