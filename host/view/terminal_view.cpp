// Terminal I/O of the terminal view: raw mode, the key thread, redraws, and the restore paths.
#include "host/view/terminal_view.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "host/view/terminal_conventions.h"
#include "host/view/terminal_render.h"

namespace zemra::view {
namespace {

constexpr char kShowCursor[] = "\x1b[0m\x1b[?25h\r\n";
constexpr auto kMinRedrawGap = std::chrono::milliseconds(16);
constexpr int kRestoringSignals[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGABRT,
                                     SIGSEGV, SIGBUS,  SIGFPE, SIGILL};

// What the signal handlers and the exit hook need, kept where an async handler may read it.
struct SavedTerminal {
  volatile sig_atomic_t active = 0;
  int fd = -1;       // -1 when the input is not a terminal and its settings were left alone
  pid_t owner = -1;  // a child forked from the owner must not touch the owner's terminal
  int outputFd = -1;
  termios settings{};
  struct sigaction previous[sizeof kRestoringSignals / sizeof kRestoringSignals[0]]{};
};
SavedTerminal saved;

void WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      pollfd wait{fd, POLLOUT, 0};
      ::poll(&wait, 1, 100);
      continue;
    }
    if (written <= 0) return;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

// tcsetattr from a process that has been put in the background (^Z, bg) would stop it with
// SIGTTOU; with the signal blocked the settings are changed all the same.
int SetTerminal(int fd, const termios& settings) {
  sigset_t ttou, before;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &before);
  const int result = ::tcsetattr(fd, TCSAFLUSH, &settings);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return result;
}

// Async-signal-safe: sigmask, tcsetattr and write only.
void RestoreSavedTerminal() {
  if (!saved.active || ::getpid() != saved.owner) return;
  saved.active = 0;
  if (saved.fd >= 0) SetTerminal(saved.fd, saved.settings);
  WriteAll(saved.outputFd, kShowCursor, sizeof kShowCursor - 1);
}

void OnRestoringSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  RestoreSavedTerminal();
  for (size_t i = 0; i < sizeof kRestoringSignals / sizeof kRestoringSignals[0]; ++i) {
    if (kRestoringSignals[i] != signal) continue;
    const struct sigaction& before = saved.previous[i];
    ::sigaction(signal, &before, nullptr);
    if (before.sa_flags & SA_SIGINFO) {
      before.sa_sigaction(signal, info, context);
    } else if (before.sa_handler == SIG_DFL) {
      ::raise(signal);  // delivered once this handler returns
    } else if (before.sa_handler != SIG_IGN) {
      before.sa_handler(signal);
    }
  }
  errno = savedErrno;
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_sigaction = OnRestoringSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < sizeof kRestoringSignals / sizeof kRestoringSignals[0]; ++i) {
    ::sigaction(kRestoringSignals[i], &action, &saved.previous[i]);
  }
}

// Puts back what was there before Start, except where the owner has since installed a handler
// of its own: that one stays.
void RemoveSignalHandlers() {
  for (size_t i = 0; i < sizeof kRestoringSignals / sizeof kRestoringSignals[0]; ++i) {
    struct sigaction current {};
    ::sigaction(kRestoringSignals[i], nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnRestoringSignal) {
      ::sigaction(kRestoringSignals[i], &saved.previous[i], nullptr);
    }
  }
}

}  // namespace

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

TerminalView::TerminalView(std::vector<std::string> ledNames, std::function<void()> onQuit,
                           TerminalViewOptions options)
    : state_(std::move(ledNames)), onQuit_(std::move(onQuit)), options_(options) {}

TerminalView::~TerminalView() {
  Stop();
}

Status TerminalView::Start() {
  if (started_ || saved.active) {
    return Error("a terminal view is already running");
  }
  if (!IsTerminal(options_.outputFd)) {
    return Error("not a terminal");
  }
  // Without a terminal to read keys from, the view still draws; the owner's Ctrl-C handling
  // (SIGINT) is then the way to quit.
  // Nor does it read keys from a terminal it is in the background of: a read would stop it.
  readsKeys_ = IsTerminal(options_.inputFd) && InForegroundOf(options_.inputFd);
  termios settings{};
  if (readsKeys_ && ::tcgetattr(options_.inputFd, &settings) != 0) {
    return Error(std::string("cannot read the terminal's settings: ") + std::strerror(errno));
  }
  termios raw = settings;
  // Output processing stays on, so that a stray line from elsewhere still starts at column 0.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | BRKINT | ISTRIP | INPCK);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    return Error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  saved.fd = readsKeys_ ? options_.inputFd : -1;
  saved.owner = ::getpid();
  saved.outputFd = options_.outputFd;
  saved.settings = settings;
  static bool exitHookSet = false;
  if (!exitHookSet) {
    std::atexit(RestoreSavedTerminal);
    exitHookSet = true;
  }
  InstallSignalHandlers();
  saved.active = 1;
  if (readsKeys_ && SetTerminal(options_.inputFd, raw) != 0) {
    Error failed(std::string("cannot switch the terminal to raw mode: ") + std::strerror(errno));
    saved.active = 0;
    RemoveSignalHandlers();
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    wakePipe_[0] = wakePipe_[1] = -1;
    return failed;
  }
  started_ = true;
  constexpr char kClear[] = "\x1b[?25l\x1b[2J";
  WriteAll(options_.outputFd, kClear, sizeof kClear - 1);
  if (readsKeys_) keyReader_ = std::thread([this] { ReadKeys(); });
  dirty_ = true;
  Draw();
  return {};
}

void TerminalView::ReadKeys() {
  pollfd fds[2] = {{options_.inputFd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    char keys[64];
    const ssize_t got = ::read(options_.inputFd, keys, sizeof keys);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    for (ssize_t i = 0; i < got; ++i) {
      if (keys[i] == 'q' || keys[i] == 'Q' || keys[i] == '\x03') {
        if (onQuit_) onQuit_();
      } else if (onKey_) {
        onKey_(keys[i]);
      }
    }
  }
}

void TerminalView::Draw() {
  if (!started_ || !dirty_) return;
  winsize size{};
  int columns = 80;
  int rows = 24;
  if (::ioctl(options_.outputFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    columns = size.ws_col;
    rows = size.ws_row;
  }
  const std::string frame =
      RenderTerminalFrame(state_, columns, rows, options_.color, options_.ascii);
  WriteAll(options_.outputFd, frame.data(), frame.size());
  dirty_ = false;
  lastDraw_ = std::chrono::steady_clock::now();
}

void TerminalView::OnEvent(const ViewEvent& event) {
  // The LEDs of one time come as several events: draw a moment once it is complete.
  if (event.timeNs != lastEventNs_ && dirty_ &&
      std::chrono::steady_clock::now() - lastDraw_ >= kMinRedrawGap) {
    Draw();
  }
  lastEventNs_ = event.timeNs;
  state_.Apply(event);
  dirty_ = true;
}

void TerminalView::Flush() {
  Draw();
}

void TerminalView::Finish(uint64_t endTimeNs) {
  state_.Apply(ViewEvent{endTimeNs, RunStatus{RunStatus::Kind::Stopped, ""}});
  dirty_ = true;
  Draw();
  Stop();
}

void TerminalView::Stop() {
  if (!started_) return;
  started_ = false;
  const char wake = 1;
  WriteAll(wakePipe_[1], &wake, 1);
  if (keyReader_.joinable()) keyReader_.join();
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
  wakePipe_[0] = wakePipe_[1] = -1;
  RestoreSavedTerminal();
  RemoveSignalHandlers();
}

}  // namespace zemra::view
