#pragma once

namespace corvanta::ui {

// Makes the window's composite controls single elements to assistive technology: a role row of
// the picker (one check box with its checked state), an allowance row and the status badge (one
// text each, named by their own accessible name, or else by their labels' texts joined), and the
// role picker a window of the application, named by its heading. Qt's own interfaces would list
// their labels and symbols as children, read one by one. Safe to call more than once.
void installAccessibleElements();

}  // namespace corvanta::ui
