#pragma once
// What the process tests need of the X server, without Xlib's macros in the tests.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace norva::test::x11 {

struct FoundWindow {
  unsigned long id = 0;
  int width = 0;
  int height = 0;
};

// The top-level window named `title` that belongs to `pid`, once it is there.
std::optional<FoundWindow> wait_for_window(const std::string& title, pid_t pid, std::chrono::milliseconds timeout);
// Sends WM_DELETE_WINDOW, as a window manager's close button does.
bool send_close(unsigned long id);

}  // namespace norva::test::x11
