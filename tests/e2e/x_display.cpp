/*
 * Drives an X display for the end-to-end tests: Xvfb starts a virtual server and reads back the
 * display number it chose, and XDisplay connects to that number, finds a viewable top-level window
 * by its title, focuses it, reads its pixels and injects keys, clicks and close requests through
 * the XTest extension. ClipboardOwner holds the CLIPBOARD selection on a connection and thread of
 * its own. Key, Click, Type, Close and a successful WaitForWindow end with an XSync, so the server
 * has handled the events before the call returns. Capture, Click and Close act on the window that
 * WaitForWindow stored, so it must succeed first.
 */
#include "tests/e2e/x_display.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

// Handed to posix_spawnp so that Xvfb inherits the test's environment.
extern char** environ;

namespace qovi::e2e {

namespace {

::Display* D(void* p) { return static_cast<::Display*>(p); }

// Waits for the X server to have handled every request sent.
void Settle(::Display* d) { XSync(d, False); }

// Xlib's default handler ends the process on any error, such as a request
// about a window whose program has just gone; here the request only fails.
int IgnoreError(::Display*, XErrorEvent*) { return 0; }

}  // namespace

// Owns the CLIPBOARD selection on a connection of its own and answers the
// requests for it on a thread, as a program that copied the text would.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& display, std::string text) : text_(std::move(text)) {
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) throw std::runtime_error("cannot open display " + display);
    // Writing to this pipe wakes Serve's poll so that the thread can be joined.
    if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // A 1x1 window that is never mapped, used only as the owner of the selection.
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
    Settle(d_);
    // A claim made with CurrentTime can be refused, so ownership is read back after the sync, and
    // a refusal becomes an exception.
    if (XGetSelectionOwner(d_, clipboard_) != win_) throw std::runtime_error("cannot own the clipboard");
    // Started last, once every member that Serve reads has been set.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ClipboardOwner() {
    if (write(stop_[1], "x", 1) != 1) {
    }
    // Joined before XCloseDisplay, because Serve uses d_ until it returns.
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    XCloseDisplay(d_);
  }

 private:
  void Serve() {
    for (;;) {
      // XPending also drains events that Xlib has already read into its buffer, which polling the
      // socket alone would miss.
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == SelectionRequest) Answer(ev.xselectionrequest);
      }
      pollfd p[2] = {{ConnectionNumber(d_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // Waits with no time-out; returns on a poll error or the stop byte, and otherwise loops back
      // to drain the new events.
      if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) return;
    }
  }
  void Answer(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    // A requestor that passes None as the property gets the target atom used as the property name.
    reply.property = r.property == None ? r.target : r.property;
    if (r.target == targets_) {
      // TARGETS is answered with three atoms in format 32, so the count passed is 3 elements, not
      // bytes.
      Atom offered[] = {targets_, utf8_, XA_STRING};
      XChangeProperty(d_, r.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 3);
    } else if (r.target == utf8_ || r.target == XA_STRING) {
      // The same bytes are stored in 8-bit format whether UTF8_STRING or STRING was asked for.
      XChangeProperty(d_, r.requestor, reply.property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
    } else {
      // Any other target is refused by replying with no property.
      reply.property = None;
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    // The serve loop does not flush before it polls, so the reply is flushed here.
    XFlush(d_);
  }

  std::string text_;
  ::Display* d_ = nullptr;
  ::Window win_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

XDisplay::XDisplay(int number) {
  name_ = ":" + std::to_string(number);
  display_ = XOpenDisplay(name_.c_str());
  if (display_ == nullptr) throw std::runtime_error("cannot open display " + name_);
  // The handler is process-wide, so it also covers the clipboard owner's connection.
  XSetErrorHandler(IgnoreError);
}

XDisplay::~XDisplay() {
  clipboard_.reset();
  if (display_ != nullptr) XCloseDisplay(D(display_));
}

void XDisplay::Key(const std::string& keysym, bool control) {
  ::Display* d = D(display_);
  // An unknown keysym name maps to keycode 0.
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
  // Control is pressed before the key and released after it, so the program sees one chord such as
  // Ctrl-v.
  if (control) XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (control) XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  Settle(d);
}

void XDisplay::SetClipboard(const std::string& text) {
  // The earlier owner's thread and connection end before the new owner claims the selection.
  clipboard_.reset();
  clipboard_ = std::make_unique<ClipboardOwner>(name_, text);
}

bool XDisplay::WaitForWindow(const std::string& title, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ::Display* d = D(display_);
  while (std::chrono::steady_clock::now() < deadline) {
    ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int n = 0;
    // With no window manager, the root's children are the programs' own top-level windows.
    if (XQueryTree(d, root, &root, &parent, &children, &n) != 0) {
      for (unsigned int i = 0; i < n; ++i) {
        char* name = nullptr;
        XWindowAttributes attrs;
        if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
          bool match = title == name;
          XFree(name);
          // Only viewable windows match, so a window that is created but not yet mapped keeps the
          // loop polling.
          if (match && XGetWindowAttributes(d, children[i], &attrs) != 0 && attrs.map_state == IsViewable) {
            window_ = children[i];
            XFree(children);
            // No window manager: give the window the keyboard.
            XSetInputFocus(d, window_, RevertToParent, CurrentTime);
            Settle(d);
            return true;
          }
        }
      }
      if (children != nullptr) XFree(children);
    }
    // Polling the server: there is no event to wait on for another client's
    // window appearing without a window manager.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<Rgb> XDisplay::Capture(int* width, int* height) {
  ::Display* d = D(display_);
  XWindowAttributes attrs;
  *width = *height = 0;
  // A window that is gone yields an empty result with width and height left at 0.
  if (XGetWindowAttributes(d, window_, &attrs) == 0) return {};
  XImage* img = XGetImage(d, window_, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                          AllPlanes, ZPixmap);
  std::vector<Rgb> px;
  if (img == nullptr) return px;
  px.reserve(static_cast<size_t>(attrs.width) * static_cast<size_t>(attrs.height));
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      // The shifts fit the 24-bit screen Xvfb is started with, whose masks are 0xff0000, 0xff00
      // and 0xff: pixel 0x336699 gives r 0x33, g 0x66, b 0x99.
      px.push_back(Rgb{static_cast<uint8_t>((p & img->red_mask) >> 16), static_cast<uint8_t>((p & img->green_mask) >> 8),
                       static_cast<uint8_t>(p & img->blue_mask)});
    }
  }
  XDestroyImage(img);
  *width = attrs.width;
  *height = attrs.height;
  return px;
}

void XDisplay::Click(int x, int y) {
  ::Display* d = D(display_);
  int rx = 0, ry = 0;
  ::Window child = 0;
  // Window coordinates become root coordinates, which XTest motion on screen -1 expects.
  XTranslateCoordinates(d, window_, DefaultRootWindow(d), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  Settle(d);
}

void XDisplay::Type(const std::string& text) {
  ::Display* d = D(display_);
  const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  for (char c : text) {
    char name[2] = {c, 0};
    // XStringToKeysym takes keysym names, not characters; letters and digits are their own names,
    // but '-' and '_' are not.
    KeySym sym = c == '-' ? XK_minus : c == '_' ? XK_underscore : XStringToKeysym(name);
    KeyCode code = XKeysymToKeycode(d, sym);
    // Shift is held when the key's unshifted keysym differs from the wanted one: 'A' maps to the
    // 'a' key, whose level 0 is XK_a, so Shift is pressed.
    bool upper = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    if (upper) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (upper) XTestFakeKeyEvent(d, shift, False, CurrentTime);
  }
  Settle(d);
}

void XDisplay::Close() {
  ::Display* d = D(display_);
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window_;
  // The WM_DELETE_WINDOW message a window manager sends for a close button; the program decides
  // whether to close.
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window_, False, NoEventMask, &ev);
  Settle(d);
}

Xvfb::Xvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // -displayfd 3 makes Xvfb write its display number and a newline to descriptor 3, here the
  // pipe's write end; dup2 clears close-on-exec on the copy.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Killed with the test's thread, even by a crash that runs no destructor.
  const char* argv[] = {"setpriv", "--pdeathsig=KILL", "--", "Xvfb", "-displayfd", "3", "-screen", "0",
                        "800x600x24", "-nolisten", "tcp", nullptr};
  int rc = posix_spawnp(&pid_, "setpriv", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end is closed so that the read sees end of file if Xvfb exits without
  // writing.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Reads one byte at a time, each wait up to 20 s, stopping at the newline: "1\n" gives display
  // 1.
  while (poll(&p, 1, 20000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = std::stoi(number);
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    // setpriv executes Xvfb in its own process, so pid_ is the server's pid; waitpid then reaps
    // it.
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
}

}  // namespace qovi::e2e
