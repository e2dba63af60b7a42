#pragma once

#include "platform/workspace/url_opener.hpp"

#include <QObject>

#include <memory>
#include <string_view>

namespace corvanta {

// Opens an address through the desktop's own handler of it (QDesktopServices), which must run on
// the window's thread; the model calls its opener on the blocking pool. A caller on another thread
// waits for the window's thread to answer, until close(): from then on, and for every caller still
// waiting, the answer is no, so that no thread of the pool waits on an event loop that has ended.
//
// Make it, close it and destroy it on the window's thread.
class DesktopURLOpener final : public platform::workspace::URLOpener {
public:
  DesktopURLOpener();
  ~DesktopURLOpener() override;

  DesktopURLOpener(const DesktopURLOpener&) = delete;
  DesktopURLOpener& operator=(const DesktopURLOpener&) = delete;

  // True only when the desktop started a program for the address. Any thread.
  bool open(std::string_view url) override;

  void close();

private:
  struct State;
  std::shared_ptr<State> state_;
  // Lives on the window's thread; what the calls from other threads are queued to.
  std::unique_ptr<QObject> receiver_;
};

}  // namespace corvanta
