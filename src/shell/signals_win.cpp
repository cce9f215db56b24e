// Ctrl+C, Ctrl+Break and the closing of the console the program was started
// from, as a request to quit. Windows calls the handler on a thread of its
// own, so the callback runs there.
#include <windows.h>

#include <atomic>
#include <thread>

#include "shell/shell_core.h"

namespace orv::shell {
namespace {

std::atomic<QuitSignals*> gActive{nullptr};
std::atomic<bool> gCalling{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  gCalling.store(true);
  QuitSignals* active = gActive.load();
  if (active != nullptr) active->Deliver();
  gCalling.store(false);
  if (event == CTRL_CLOSE_EVENT) {
    // The process ends when this returns: give the shutdown a moment.
    ::Sleep(4000);
  }
  return TRUE;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
  gActive.store(this);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

QuitSignals::~QuitSignals() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  gActive.store(nullptr);
  while (gCalling.load()) std::this_thread::yield();
}

void QuitSignals::Deliver() {
  if (onSignal_) onSignal_();
}

}  // namespace orv::shell
