#pragma once

namespace platform::workspace {

// Brings the app's window to the front. Nothing to do without a window; the window fills it in.
class ApplicationActivation {
public:
  virtual ~ApplicationActivation() = default;
  virtual void activateSelf() {}
};

}  // namespace platform::workspace
